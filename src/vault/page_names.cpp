/*
 * Turns arbitrary names into file names by escaping bytes as "%" plus two hexadecimal digits,
 * shortens long results with a hash suffix, and folds case for comparing names. NameAllocator
 * keeps, for each directory, the set of folded names handed out so far, plus a map from a
 * (directory, identity) pair to a directory path already allocated. claim is the single place
 * where both directory and file names are made unique.
 */
#include "vault/page_names.h"

#include <locale.h>
#include <wctype.h>

#include <array>

#include "base/path.h"
#include "base/quote.h"
#include "base/sha256.h"

namespace kestrum::vault {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";
constexpr std::string_view kUnsafe = "\\/:*?\"<>|#^[]%";
// 120 - 9 = 111 bytes of prefix, plus "~" and eight digits, gives a name of exactly kMaxNameBytes.
constexpr size_t kKeptPrefixBytes = kMaxNameBytes - 9; // "~" and eight digits follow

// High nibble first, in upper case: 0x3A (":") becomes "%3A".
void appendEscape(std::string& out, unsigned char byte) {
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

bool unsafe(unsigned char c) {
  return c < 0x20 || c == 0x7F || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos;
}

// The stem is everything before the first dot, folded, so "Nul.txt" and "com1.md" both match.
// "com10" does not, because the stem must be exactly four characters.
bool deviceName(std::string_view name) {
  const std::string stem = foldCase(name.substr(0, name.find('.')));
  static const std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (std::string_view d : kPlain) {
    if (stem == d) return true;
  }
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

// The prefix of `s` of at most `limit` bytes that splits neither an escape nor a UTF-8 sequence.
std::string_view cutAt(std::string_view s, size_t limit) {
  // Backs off a cut that lands right after a "%" or after its first digit: cutting "ab%3A" at 4
  // gives "ab". Every "%" in the input starts an escape, since "%" itself is in kUnsafe.
  size_t end = std::min(limit, s.size());
  if (end >= 1 && s[end - 1] == '%')
    end -= 1;
  else if (end >= 2 && s[end - 2] == '%')
    end -= 2;
  // Backs off over UTF-8 continuation bytes, so a multibyte character is dropped whole rather than
  // split.
  while (end > 0 && end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
    --end;
  return s.substr(0, end);
}

// Encodes a code point as one to four UTF-8 bytes. For example, U+03C3 (below 0x800) gives 0xCF
// 0x83.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

} // namespace

std::string safeName(std::string_view name) {
  if (name.empty()) return "(unnamed)";
  // tail marks where the run of trailing dots and spaces begins, and every byte from there on is
  // escaped: "a. " becomes "a%2E%20".
  size_t tail = name.size();
  while (tail > 0 && (name[tail - 1] == '.' || name[tail - 1] == ' '))
    --tail;
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // For a device name only byte 0 is escaped: "CON.md" becomes "%43ON.md".
    const bool escape =
        unsafe(c) || i >= tail || (i == 0 && c == '.') || (i == 0 && deviceName(name));
    if (escape)
      appendEscape(out, c);
    else
      out += static_cast<char>(c);
  }
  // The length is measured after escaping, since escaping triples the bytes it touches.
  if (out.size() <= kMaxNameBytes) return out;
  std::string shortened(cutAt(out, kKeptPrefixBytes));
  // The cut must not leave a trailing dot or space behind.
  while (!shortened.empty() && (shortened.back() == '.' || shortened.back() == ' ')) {
    shortened.pop_back();
  }
  // The hash is taken over the original name, not the escaped output, so long names that share a
  // prefix still get different suffixes unless their hashes collide.
  return shortened + "~" + base::sha256Hex(name).substr(0, 8);
}

std::string foldCase(std::string_view name) {
  // The C library's Unicode case tables; without them, ASCII alone.
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80 || unicode == locale_t(0)) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    const base::DecodedRune r = base::decodeRune(name.substr(i));
    // An invalid byte decodes as U+FFFD with size 1. A real U+FFFD in the input is three bytes
    // long and is folded normally.
    if (r.rune == 0xFFFD && r.size == 1) { // not UTF-8: the byte as it is
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Through upper case first, as Windows compares names: "ς", "σ" and "Σ" are one letter.
    appendRune(out, static_cast<char32_t>(
                        towlower_l(towupper_l(static_cast<wint_t>(r.rune), unicode), unicode)));
    i += r.size;
  }
  return out;
}

// A reserved name goes into the same set as claimed names, so a later claim of it gets " (2)".
void NameAllocator::reserve(const std::string& dir, const std::string& name) {
  taken_[dir].insert(foldCase(name));
}

std::string NameAllocator::directory(const std::string& dir, const std::string& identity,
                                     const std::string& wanted) {
  const auto key = std::make_pair(dir, identity);
  // The same identity returns the cached path even when `wanted` differs from the first call.
  if (auto it = dirs_.find(key); it != dirs_.end()) return it->second;
  std::string path = claim(dir, wanted, "");
  dirs_.emplace(key, path);
  return path;
}

std::string NameAllocator::file(const std::string& dir, const std::string& wanted,
                                std::string_view extension) {
  return claim(dir, wanted, extension);
}

std::string NameAllocator::claim(const std::string& dir, const std::string& wanted,
                                 std::string_view extension) {
  std::set<std::string>& names = taken_[dir];
  std::string name = wanted + std::string(extension);
  // Tries the wanted name, then " (2)", " (3)", and so on, until its folded form is new in this
  // directory. With "A.md" taken, "a" with ".md" gives "a (2).md".
  for (int n = 2; !names.insert(foldCase(name)).second; ++n) {
    name = wanted + " (" + std::to_string(n) + ")" + std::string(extension);
  }
  // An empty dir means the vault's top level, so no leading "/" is added.
  return dir.empty() ? name : dir + "/" + name;
}

} // namespace kestrum::vault

/*
 * Implements Go-style quoting. decodeRune splits UTF-8 into runes, isPrintableRune looks each rune
 * up in the generated range table, and goQuote copies printable runes and escapes the rest.
 */
#include "base/quote.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/printable_runes.h"

namespace kestrum::base {

bool isPrintableRune(char32_t r) {
  const RuneRange* begin = kPrintableRanges;
  const RuneRange* end = kPrintableRanges + kPrintableRangeCount;
  // The first range whose upper end is not below r.
  const RuneRange* it =
      std::lower_bound(begin, end, r, [](const RuneRange& x, char32_t v) { return x.hi < v; });
  // Binary search on the upper ends: a rune falling between two ranges lands on the later one and
  // fails its lo test.
  return it != end && it->lo <= r;
}

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  // Lead bytes C0 and C1 could only start overlong forms, and F5 and above exceed U+10FFFF, so
  // those fall to the invalid branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (s.size() < n) return {0xFFFD, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong 3- and 4-byte forms, and surrogates are rejected too. E2 82 AC builds
  // 0x2, then 0x82, then 0x20AC, with length 3.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

std::string goQuote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const DecodedRune d = decodeRune(text.substr(i));
    // Only an invalid byte has length 1; a real U+FFFD in the text decodes with length 3 and is
    // handled like any other rune.
    if (d.rune == 0xFFFD && d.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    // Tested before printability, since both are printable but must be escaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintableRune(r)) {
      out.append(text.substr(i, d.size));
    } else {
      switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7f) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
      }
    }
    i += d.size;
  }
  return out + "\"";
}

} // namespace kestrum::base

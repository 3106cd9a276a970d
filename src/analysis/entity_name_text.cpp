#include "analysis/entity_name_text.h"

#include <algorithm>
#include <cctype>

namespace kestrum::analysis {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Bytes of UTF-8 characters count too: the grammars read a character beyond ASCII in C and C++
// code only as part of an identifier (größe, 名前), as compilers do.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (static_cast<unsigned char>(c) & 0x80) != 0;
}

// The length of the identifier character at `at`: one for a name byte, six or ten for a universal
// character name (ma\u00DFstab is how C spells maßstab in ASCII), 0 for anything else.
size_t nameCharAt(std::string_view s, size_t at) {
  if (isNameChar(s[at])) return 1;
  if (s[at] != '\\' || at + 1 >= s.size() || (s[at + 1] != 'u' && s[at + 1] != 'U')) return 0;
  const size_t length = s[at + 1] == 'u' ? 6 : 10;
  if (at + length > s.size()) return 0;
  for (size_t k = at + 2; k < at + length; ++k) {
    if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return 0;
  }
  return length;
}

// Whether the end of `out` is just past "operator" followed only by operator characters, where a
// "<" belongs to the operator (operator<, operator<<=) and opens no template arguments.
bool inOperatorName(std::string_view out) {
  size_t k = out.size();
  while (k > 0 && !isNameChar(out[k - 1]) && out[k - 1] != ' ' && out[k - 1] != ':')
    --k;
  return k >= 8 && out.substr(k - 8, 8) == "operator" && (k == 8 || !isNameChar(out[k - 9]));
}

} // namespace

std::string cleanName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (depth > 0) {
      depth += (c == '<') - (c == '>');
      continue;
    }
    if (c == '<' && !inOperatorName(out)) {
      depth = 1;
      continue;
    }
    if (kSpace.find(c) != std::string_view::npos) {
      // One space only where it separates two words (operator bool, operator new).
      size_t next = text.find_first_not_of(kSpace, i);
      if (!out.empty() && next != std::string_view::npos && isNameChar(out.back()) &&
          isNameChar(text[next])) {
        out.push_back(' ');
      }
      i = (next == std::string_view::npos ? text.size() : next) - 1;
      continue;
    }
    out.push_back(c);
  }
  if (out.starts_with("::")) out.erase(0, 2);
  return out;
}

bool isUsableName(std::string_view name) {
  static constexpr std::string_view kKeywords[] = {
      "namespace", "if",       "else",     "for",      "while",         "do",      "switch",
      "case",      "return",   "class",    "struct",   "union",         "enum",    "template",
      "typename",  "sizeof",   "new",      "delete",   "public",        "private", "protected",
      "goto",      "break",    "continue", "static",   "const",         "typedef", "using",
      "noexcept",  "decltype", "throw",    "requires", "static_assert", "alignas"};
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(name.find("::", start), name.size());
    std::string_view part = name.substr(start, end - start);
    if (part.starts_with("operator") && part.size() > 8 && !isNameChar(part[8])) {
      // An operator name ends the name, with its own characters: a conversion's target type
      // may hold scopes and template arguments (operator fmt::basic_string_view<wchar_t>).
      return name.find_first_of("\n{};", start) == std::string_view::npos;
    }
    if (part.starts_with("~")) part.remove_prefix(1);
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
    for (size_t k = 0, n; k < part.size(); k += n) {
      if ((n = nameCharAt(part, k)) == 0) return false;
    }
    for (std::string_view k : kKeywords) {
      if (part == k) return false;
    }
    if (end == name.size()) return true;
    start = end + 2;
  }
}

} // namespace kestrum::analysis

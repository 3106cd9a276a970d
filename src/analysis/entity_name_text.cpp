#include "analysis/entity_name_text.h"

#include <algorithm>

namespace kestrum::analysis {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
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
      "namespace", "if",     "else",     "for",    "while",  "do",      "switch",
      "case",      "return", "class",    "struct", "union",  "enum",    "template",
      "typename",  "sizeof", "new",      "delete", "public", "private", "protected",
      "goto",      "break",  "continue", "static", "const",  "typedef", "using"};
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(name.find("::", start), name.size());
    std::string_view part = name.substr(start, end - start);
    if (part.starts_with("operator") && part.size() > 8 && !isNameChar(part[8]) &&
        part.find('\n') == std::string_view::npos) {
      // an operator name: its own characters
    } else {
      if (part.starts_with("~")) part.remove_prefix(1);
      if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
      for (char c : part) {
        if (!isNameChar(c)) return false;
      }
      for (std::string_view k : kKeywords) {
        if (part == k) return false;
      }
    }
    if (end == name.size()) return true;
    start = end + 2;
  }
}

} // namespace kestrum::analysis

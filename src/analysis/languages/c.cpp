// C: parsed with its macros masked, walked by the shared walk, linted by cppcheck.
#include "analysis/languages/c_family.h"
#include "analysis/languages/registry.h"
#include "analysis/syntax_nodes.h"
#include "base/strings.h"

#include <algorithm>

extern "C" const TSLanguage* tree_sitter_c();

namespace kestrum::analysis {
namespace {

constexpr Extension kExtensions[] = {{".c"}};
constexpr std::string_view kEntityTypes[] = {"function", "struct", "union"};
constexpr WalkRules kRules{.cFamily = true};

} // namespace

namespace {

// The function declarator of a function node: a direct child, else the one its declarator
// field reaches through the pointer, reference, attributed and parenthesised declarators of
// the result type (char *dup(const char *s), const T& get()), a conversion operator's
// declaration (operator bool), else the null node.
TSNode functionDeclaratorOf(const KindTable& kinds, TSNode node) {
  uint32_t index = 0;
  TSNode direct = childOfKind(kinds, node, NodeKind::kFunctionDeclarator, index);
  if (!ts_node_is_null(direct)) return direct;
  TSNode d = ts_node_child_by_field_name(node, "declarator", 10);
  while (!ts_node_is_null(d)) {
    switch (kinds.of(d)) {
    case NodeKind::kFunctionDeclarator:
    case NodeKind::kOperatorCast:
      return d;
    case NodeKind::kPointerDeclarator:
    case NodeKind::kReferenceDeclarator:
    case NodeKind::kAttributedDeclarator:
    case NodeKind::kParenthesizedDeclarator: {
      TSNode next = ts_node_child_by_field_name(d, "declarator", 10);
      d = ts_node_is_null(next) ? ts_node_named_child(d, 0) : next;
      break;
    }
    default:
      return TSNode{};
    }
  }
  return d;
}

// The length of the string or character literal opening at `at`, up to the end of `s`.
size_t literalLength(std::string_view s, size_t at) {
  const char quote = s[at];
  size_t k = at + 1;
  while (k < s.size() && s[k] != quote && s[k] != '\n') {
    k += s[k] == '\\' ? 2 : 1;
  }
  return std::min(k + 1, s.size()) - at;
}

// `text` on one line: comments left out, each run of white space (line breaks, a line's
// continuation backslash) one space, none just inside parentheses, literals unchanged.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const bool line = text[i + 1] == '/';
      const size_t end = text.find(line ? "\n" : "*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + (line ? 0 : 2);
      blank = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
        (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r'))) {
      blank = true;
      ++i;
      continue;
    }
    if (blank && !out.empty() && out.back() != '(' && c != ')') out.push_back(' ');
    blank = false;
    const size_t length = (c == '"' || c == '\'') ? literalLength(text, i) : 1;
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// The parameter list of a function declarator, or of a conversion operator (below the
// abstract declarators of its target type: operator const char*()), or the null node.
TSNode parameterListOf(const KindTable& kinds, TSNode declarator) {
  uint32_t index = 0;
  TSNode params = childOfKind(kinds, declarator, NodeKind::kParameterList, index);
  if (!ts_node_is_null(params) || kinds.of(declarator) != NodeKind::kOperatorCast) return params;
  TSNode d = ts_node_child_by_field_name(declarator, "declarator", 10);
  while (!ts_node_is_null(d) && ts_node_is_null(params)) {
    params = ts_node_child_by_field_name(d, "parameters", 10);
    TSNode next = ts_node_child_by_field_name(d, "declarator", 10);
    d = ts_node_is_null(next) ? ts_node_named_child(d, 0) : next;
  }
  return params;
}

} // namespace

std::string cFamilySignature(std::string_view names, TSNode node) {
  const KindTable& kinds = kindTableOf(node);
  TSNode declarator = functionDeclaratorOf(kinds, node);
  if (ts_node_is_null(declarator)) {
    return {};
  }
  TSNode params = parameterListOf(kinds, declarator);
  const uint32_t start = ts_node_start_byte(declarator);
  const uint32_t end = ts_node_end_byte(ts_node_is_null(params) ? declarator : params);
  if (end > names.size() || start > end) {
    return {};
  }
  return oneLine(base::trimSpace(names.substr(start, end - start)));
}

extern constinit const Language kCLanguage =
    cFamilyLanguage("c", "C", kExtensions, tree_sitter_c, kEntityTypes, &kRules);

} // namespace kestrum::analysis

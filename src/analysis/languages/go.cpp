// Go: walked by the shared walk, with calls through imported package names and through a
// method's own receiver; linted by golangci-lint.
#include "analysis/languages/registry.h"
#include "analysis/syntax_nodes.h"
#include "base/strings.h"

extern "C" const TSLanguage* tree_sitter_go();

namespace kestrum::analysis {
namespace {

constexpr Extension kExtensions[] = {{".go"}};
constexpr std::string_view kEntityTypes[] = {"function", "type"};

// From the "func" keyword to the end of the parameter list; a method's receiver list, which
// comes before its name, is passed over.
std::string goSignature(std::string_view names, TSNode node) {
  const KindTable& kinds = kindTableOf(node);
  uint32_t index = 0;
  if (kinds.of(node) == NodeKind::kMethodDeclaration) {
    const uint32_t count = ts_node_child_count(node);
    while (index < count && !isIdentifierLike(kinds.of(ts_node_child(node, index)))) {
      ++index;
    }
    if (index == count) {
      return {};
    }
  }
  TSNode params = childOfKind(kinds, node, NodeKind::kParameterList, index);
  if (ts_node_is_null(params) || ts_node_child_count(node) == 0) {
    return {};
  }
  const uint32_t start = ts_node_start_byte(ts_node_child(node, 0));
  const uint32_t end = ts_node_end_byte(params);
  if (end > names.size() || start > end) {
    return {};
  }
  return std::string(base::trimSpace(names.substr(start, end - start)));
}

// An import's package name, given or the last element of its path without a version suffix
// ("gopkg.in/yaml.v3" -> yaml, "example.com/mod/v2" -> mod); empty for "_" and ".".
std::string goImportName(std::string_view content, TSNode importNode) {
  TSNode name = ts_node_child_by_field_name(importNode, "name", 4);
  if (!ts_node_is_null(name)) {
    std::string_view text = nodeText(content, name);
    return text == "_" || text == "." ? std::string() : std::string(text);
  }
  TSNode path = ts_node_child_by_field_name(importNode, "path", 4);
  std::string_view text = nodeText(content, path);
  if (text.size() < 2) return {};
  text = text.substr(1, text.size() - 2);
  size_t slash = text.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (last.size() >= 2 && last[0] == 'v' &&
      last.find_first_not_of("0123456789", 1) == std::string_view::npos &&
      slash != std::string_view::npos) {
    text = text.substr(0, slash);
    slash = text.find_last_of('/');
    last = slash == std::string_view::npos ? text : text.substr(slash + 1);
  }
  last = last.substr(0, last.find('.'));
  if (last.starts_with("go-")) last.remove_prefix(3);
  return std::string(last);
}

// The name of a method's receiver variable ("b" in func (b *Writer) Flush()), or empty.
std::string goReceiverVariable(std::string_view names, TSNode method) {
  TSNode list = ts_node_child_by_field_name(method, "receiver", 8);
  TSNode param = ts_node_is_null(list) ? list : ts_node_named_child(list, 0);
  TSNode name = ts_node_is_null(param) ? param : ts_node_child_by_field_name(param, "name", 4);
  return ts_node_is_null(name) ? std::string() : std::string(nodeText(names, name));
}

constexpr WalkRules kRules{.importName = goImportName, .receiverVariable = goReceiverVariable};

} // namespace

extern constinit const Language kGoLanguage{
    .id = "go",
    .displayName = "Go",
    .extensions = kExtensions,
    .grammar = tree_sitter_go,
    .masksMacros = false,
    .entityTypes = kEntityTypes,
    .walk = walkTree,
    .walkRules = &kRules,
    .signature = goSignature,
    .calls = CallRules::kGoPackages,
    .linter = Linter::kGolangciLint,
};

} // namespace kestrum::analysis

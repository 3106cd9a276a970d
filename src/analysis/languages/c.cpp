// C: parsed with its macros masked, walked by the shared walk, linted by cppcheck.
#include "analysis/languages/c_family.h"
#include "analysis/languages/registry.h"
#include "analysis/syntax_nodes.h"
#include "base/strings.h"

extern "C" const TSLanguage* tree_sitter_c();

namespace kestrum::analysis {
namespace {

constexpr Extension kExtensions[] = {{".c"}};
constexpr std::string_view kEntityTypes[] = {"function", "struct"};
constexpr WalkRules kRules{.cFamily = true};

} // namespace

std::string cFamilySignature(std::string_view names, TSNode node) {
  const KindTable& kinds = kindTableOf(node);
  uint32_t index = 0;
  TSNode declarator = childOfKind(kinds, node, NodeKind::kFunctionDeclarator, index);
  if (ts_node_is_null(declarator)) {
    return {};
  }
  uint32_t paramIndex = 0;
  TSNode params = childOfKind(kinds, declarator, NodeKind::kParameterList, paramIndex);
  const uint32_t start = ts_node_start_byte(declarator);
  const uint32_t end = ts_node_end_byte(ts_node_is_null(params) ? declarator : params);
  if (end > names.size() || start > end) {
    return {};
  }
  return std::string(base::trimSpace(names.substr(start, end - start)));
}

extern constinit const Language kCLanguage =
    cFamilyLanguage("c", "C", kExtensions, tree_sitter_c, kEntityTypes, &kRules);

} // namespace kestrum::analysis

#include "analysis/syntax_nodes.h"

#include "analysis/syntax_kinds.h"
#include "analysis/tree_walk.h"
#include "base/strings.h"

namespace kestrum::analysis {
namespace {

TSNode lastIdentifier(TSNode node, bool skipTypeArguments) {
  TSNode last{};
  if (ts_node_is_null(node)) {
    return last;
  }
  const KindTable& kinds = kindTableOf(node);
  walkPreorder(node, [&](TSTreeCursor& cursor, uint32_t) {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    NodeKind kind = kinds.of(n);
    if (isIdentifierLike(kind)) {
      last = n; // a node that is identifier-like answers for its whole subtree
      return WalkStep::kSkip;
    }
    return skipTypeArguments && kind == NodeKind::kTypeArguments ? WalkStep::kSkip
                                                                 : WalkStep::kDescend;
  });
  return last;
}

// The first direct child of `kind` at or after index `from`, or the null node.
TSNode childOfKind(const KindTable& kinds, TSNode node, NodeKind kind, uint32_t& index) {
  const uint32_t count = ts_node_child_count(node);
  for (; index < count; ++index) {
    TSNode child = ts_node_child(node, index);
    if (kinds.of(child) == kind) {
      return child;
    }
  }
  return TSNode{};
}

std::string goSignature(std::string_view content, const KindTable& kinds, TSNode node) {
  uint32_t index = 0;
  if (kinds.of(node) == NodeKind::kMethodDeclaration) {
    // The method's name comes after the receiver list; its parameters after the name.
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
  if (end > content.size() || start > end) {
    return {};
  }
  return std::string(base::trimSpace(content.substr(start, end - start)));
}

std::string cSignature(std::string_view content, const KindTable& kinds, TSNode node) {
  uint32_t index = 0;
  TSNode declarator = childOfKind(kinds, node, NodeKind::kFunctionDeclarator, index);
  if (ts_node_is_null(declarator)) {
    return {};
  }
  uint32_t paramIndex = 0;
  TSNode params = childOfKind(kinds, declarator, NodeKind::kParameterList, paramIndex);
  const uint32_t start = ts_node_start_byte(declarator);
  const uint32_t end = ts_node_end_byte(ts_node_is_null(params) ? declarator : params);
  if (end > content.size() || start > end) {
    return {};
  }
  return std::string(base::trimSpace(content.substr(start, end - start)));
}

} // namespace

std::string extractSignature(std::string_view content, std::string_view lang, TSNode node) {
  if (ts_node_is_null(node)) {
    return {};
  }
  const KindTable& kinds = kindTableOf(node);
  if (lang == "go") {
    return goSignature(content, kinds, node);
  }
  if (lang == "c" || lang == "cpp") {
    return cSignature(content, kinds, node);
  }
  return {};
}

TSNode findIdentifier(TSNode node) {
  TSNode found{};
  if (ts_node_is_null(node)) {
    return found;
  }
  const KindTable& kinds = kindTableOf(node);
  walkPreorder(node, [&](TSTreeCursor& cursor, uint32_t) {
    TSNode n = ts_tree_cursor_current_node(&cursor);
    if (!isIdentifierLike(kinds.of(n))) {
      return WalkStep::kDescend;
    }
    found = n;
    return WalkStep::kStop;
  });
  return found;
}

TSNode findLastIdentifier(TSNode node) { return lastIdentifier(node, false); }

TSNode findLastIdentifierOutsideTypeArguments(TSNode node) { return lastIdentifier(node, true); }

TSNode findCallTarget(TSNode node) {
  if (ts_node_is_null(node)) {
    return TSNode{};
  }
  const KindTable& kinds = kindTableOf(node);
  const NodeKind kind = kinds.of(node);
  if (kind == NodeKind::kFuncLiteral || kind == NodeKind::kOperator) {
    return TSNode{};
  }
  if (isIdentifierLike(kind)) {
    return node;
  }
  uint32_t index = 0;
  TSNode field = childOfKind(kinds, node, NodeKind::kFieldIdentifier, index);
  if (!ts_node_is_null(field)) {
    return field;
  }
  return findIdentifier(node);
}

} // namespace kestrum::analysis

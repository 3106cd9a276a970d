/*
 * Finds identifiers and call targets inside syntax nodes, classifying each node through its
 * grammar's KindTable, and forwards signature requests to the language named by the caller. The
 * identifier searches walk in preorder and never descend below an identifier-like node, so an
 * identifier's own children are not visited.
 */
#include "analysis/syntax_nodes.h"

#include "analysis/languages/registry.h"
#include "analysis/syntax_kinds.h"
#include "analysis/tree_walk.h"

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
    // Identifiers inside type arguments are skipped, so a name followed by type arguments answers
    // with the name rather than with its last argument.
    return skipTypeArguments && kind == NodeKind::kTypeArguments ? WalkStep::kSkip
                                                                 : WalkStep::kDescend;
  });
  return last;
}

} // namespace

std::string extractSignature(std::string_view content, std::string_view lang, TSNode node) {
  const Language* language = languageNamed(lang);
  // An empty signature results for a null node or a language name that is not registered.
  if (ts_node_is_null(node) || language == nullptr) {
    return {};
  }
  return language->signature(content, node);
}

// index is both input and output: the search starts at index and stops on the match, so the caller
// can continue from index + 1; when nothing matches, index ends at the child count and a null node
// is returned.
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
    // kStop ends the whole walk, so the first identifier in preorder is returned.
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
  // A function literal or an operator as callee has no name to report.
  if (kind == NodeKind::kFuncLiteral || kind == NodeKind::kOperator) {
    return TSNode{};
  }
  if (isIdentifierLike(kind)) {
    return node;
  }
  uint32_t index = 0;
  // For a member call such as obj.method, the field child gives method, whereas the preorder
  // search below would reach obj first.
  TSNode field = childOfKind(kinds, node, NodeKind::kFieldIdentifier, index);
  if (!ts_node_is_null(field)) {
    return field;
  }
  return findIdentifier(node);
}

} // namespace kestrum::analysis

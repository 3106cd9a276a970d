// Reading names out of syntax nodes: the signature of an entity, the callee named by a call
// expression, and the first and last identifier-like node below a node. Identifier-like means
// "identifier", "type_identifier" or "field_identifier". Pure functions of their arguments.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>

#include "analysis/syntax_kinds.h"

namespace kestrum::analysis {

// `content` is the text the node's tree was parsed from; the signature as the language's
// entry reads it (languages/registry.h). Empty for the null node and unknown languages.
std::string extractSignature(std::string_view content, std::string_view lang, TSNode node);

// The first direct child of `kind` at or after `index`, or the null node; `index` is left on
// it (or on the child count).
TSNode childOfKind(const KindTable& kinds, TSNode node, NodeKind kind, uint32_t& index);

// Given child 0 of a call expression: the node whose text names the callee, or the null
// node (function literals, operators, nothing identifier-like).
TSNode findCallTarget(TSNode node);

// The first identifier-like node in depth-first pre-order, or the null node.
TSNode findIdentifier(TSNode node);

// The last identifier-like node in source order, or the null node.
TSNode findLastIdentifier(TSNode node);

// As findLastIdentifier, but never looking inside "type_arguments", so the receiver
// "l *List[T]" gives List rather than the type argument T.
TSNode findLastIdentifierOutsideTypeArguments(TSNode node);

inline std::string_view nodeText(std::string_view content, TSNode node) {
  uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  if (end > content.size() || start > end) return {};
  return content.substr(start, end - start);
}

} // namespace kestrum::analysis

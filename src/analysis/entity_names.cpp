#include "analysis/entity_names.h"

#include "analysis/entity_name_text.h"
#include "analysis/syntax_nodes.h"
#include "base/strings.h"

namespace kestrum::analysis {
namespace {

TSNode fieldChild(TSNode node, std::string_view field) {
  return ts_node_child_by_field_name(node, field.data(), uint32_t(field.size()));
}

std::string firstIdentifierText(std::string_view content, TSNode node) {
  TSNode id = findIdentifier(node);
  if (ts_node_is_null(id)) {
    return std::string(kUnknownName);
  }
  return std::string(nodeText(content, id));
}

std::string goMethodName(std::string_view content, const KindTable& kinds, TSNode node) {
  TSNode receivers{}, name{};
  const uint32_t count = ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_child(node, i);
    NodeKind kind = kinds.of(child);
    if (ts_node_is_null(receivers) && kind == NodeKind::kParameterList) {
      receivers = child;
    }
    if (ts_node_is_null(name) &&
        (kind == NodeKind::kFieldIdentifier || kind == NodeKind::kIdentifier)) {
      name = child;
    }
  }
  if (ts_node_is_null(receivers) || ts_node_is_null(name)) {
    return firstIdentifierText(content, node);
  }
  TSNode type{};
  const uint32_t receiverChildren = ts_node_child_count(receivers);
  for (uint32_t i = 0; i < receiverChildren; ++i) {
    TSNode found = findLastIdentifierOutsideTypeArguments(ts_node_child(receivers, i));
    if (!ts_node_is_null(found)) {
      type = found;
    }
  }
  if (ts_node_is_null(type)) {
    return firstIdentifierText(content, node);
  }
  std::string out(nodeText(content, type));
  out += '.';
  out += nodeText(content, name);
  return out;
}

// The parameter list of a conversion operator: below its abstract pointer, reference and
// function declarators, or the null node.
TSNode conversionParameters(TSNode operatorCast) {
  TSNode d = fieldChild(operatorCast, "declarator");
  while (!ts_node_is_null(d)) {
    TSNode params = fieldChild(d, "parameters");
    if (!ts_node_is_null(params)) {
      return params;
    }
    TSNode next = fieldChild(d, "declarator");
    d = ts_node_is_null(next) ? ts_node_named_child(d, 0) : next;
  }
  return d;
}

// Follows the declarator chain of a C or C++ function down to the node naming it.
std::string declaratorName(std::string_view content, const KindTable& kinds, TSNode node) {
  TSNode d = fieldChild(node, "declarator");
  while (!ts_node_is_null(d)) {
    switch (kinds.of(d)) {
    case NodeKind::kFunctionDeclarator:
    case NodeKind::kPointerDeclarator:
    case NodeKind::kReferenceDeclarator:
    case NodeKind::kAttributedDeclarator:
    case NodeKind::kInitDeclarator:
    case NodeKind::kParenthesizedDeclarator: {
      TSNode next = fieldChild(d, "declarator");
      d = ts_node_is_null(next) ? ts_node_named_child(d, 0) : next;
      break;
    }
    case NodeKind::kOperatorCast: {
      // The name runs to the parameter list, past the pointer or reference declarators
      // that belong to the target type (operator const char*).
      TSNode params = conversionParameters(d);
      uint32_t end = ts_node_is_null(params) ? ts_node_end_byte(d) : ts_node_start_byte(params);
      uint32_t start = ts_node_start_byte(d);
      if (end > content.size() || start > end) {
        return std::string(kUnknownName);
      }
      return std::string(base::trimSpace(content.substr(start, end - start)));
    }
    default: {
      std::string_view text = nodeText(content, d);
      if (text.empty()) {
        return firstIdentifierText(content, node);
      }
      return cleanName(text);
    }
    }
  }
  return firstIdentifierText(content, node);
}

// The name a C or C++ type definition gives: its name field (never an attribute or a macro
// before it), else the variable or typedef name it declares, else an anonymous marker.
std::string typeName(std::string_view content, const KindTable& kinds, TSNode node, NodeKind kind) {
  TSNode name = fieldChild(node, "name");
  if (!ts_node_is_null(name)) {
    return cleanName(nodeText(content, name));
  }
  TSNode parent = ts_node_parent(node);
  const NodeKind parentKind = ts_node_is_null(parent) ? NodeKind::kOther : kinds.of(parent);
  if (parentKind == NodeKind::kDeclaration || parentKind == NodeKind::kTypeDefinition ||
      parentKind == NodeKind::kFieldDeclaration) {
    TSNode declared = findIdentifier(fieldChild(parent, "declarator"));
    if (!ts_node_is_null(declared)) {
      return std::string(nodeText(content, declared));
    }
  }
  return kind == NodeKind::kClassSpecifier ? "(anonymous class)" : "(anonymous struct)";
}

} // namespace

std::string entityName(std::string_view content, const KindTable& kinds, TSNode node,
                       NodeKind kind) {
  switch (kind) {
  case NodeKind::kMethodDeclaration:
    return goMethodName(content, kinds, node);
  case NodeKind::kFunctionDefinition:
  case NodeKind::kDeclaration:
    return declaratorName(content, kinds, node);
  case NodeKind::kNamespaceDefinition: {
    TSNode name = fieldChild(node, "name");
    if (ts_node_is_null(name)) {
      return std::string(kAnonymousNamespace);
    }
    return cleanName(nodeText(content, name));
  }
  case NodeKind::kStructSpecifier:
  case NodeKind::kClassSpecifier:
    return typeName(content, kinds, node, kind);
  default:
    return firstIdentifierText(content, node);
  }
}

} // namespace kestrum::analysis

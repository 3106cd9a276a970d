/*
 * Computes the display name of each entity node in a tree-sitter tree. entityName picks a helper
 * by node kind: Go methods, C and C++ function declarators, namespaces and record types. Most
 * helpers fall back to firstIdentifierText when the node they expect is missing. testBodyName
 * separately recognises gtest macro bodies, which the C++ grammar parses as function definitions
 * with no return type. All text is sliced from `content` by the nodes' byte offsets, so `content`
 * must be the text the tree was parsed from.
 */
#include "analysis/entity_names.h"

#include <algorithm>
#include <iterator>

#include "analysis/entity_name_text.h"
#include "analysis/syntax_nodes.h"
#include "base/strings.h"

namespace kestrum::analysis {
namespace {

// The field name is passed with its length, so the string_view need not be null-terminated.
TSNode fieldChild(TSNode node, std::string_view field) {
  return ts_node_child_by_field_name(node, field.data(), uint32_t(field.size()));
}

// Returns kUnknownName when the subtree holds no identifier-like node.
std::string firstIdentifierText(std::string_view content, TSNode node) {
  TSNode id = findIdentifier(node);
  if (ts_node_is_null(id)) {
    return std::string(kUnknownName);
  }
  return std::string(nodeText(content, id));
}

// The first parameter list among the direct children is the receiver, and the first identifier or
// field identifier is the method name. For func (l *List[T]) Push(v T) this gives the receiver "(l
// *List[T])" and the name Push, and the result is "List.Push".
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
  // Without a receiver or a name this is no method shape, so the first identifier stands in.
  if (ts_node_is_null(receivers) || ts_node_is_null(name)) {
    return firstIdentifierText(content, node);
  }
  TSNode type{};
  const uint32_t receiverChildren = ts_node_child_count(receivers);
  // Each receiver child that yields an identifier overwrites `type`, so the last one wins.
  for (uint32_t i = 0; i < receiverChildren; ++i) {
    // The search skips type arguments, so List[T] yields List rather than T.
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

// `text` with each run of white space one space (operator const char *).
std::string oneSpaced(std::string_view text) {
  // Leading white space is dropped because `out` is still empty. A trailing run would leave one
  // space, which is why the caller trims first. For example, "operator const\n  char *" becomes
  // "operator const char *".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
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
  // Wrapper declarators are unwrapped until a node that names the function is reached. For
  // example, in "int *(*f)(void)" the pointer, function and parenthesised declarators are passed
  // on the way to f.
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
      // Some wrappers have no declarator field, so their first named child is followed instead.
      d = ts_node_is_null(next) ? ts_node_named_child(d, 0) : next;
      break;
    }
    case NodeKind::kOperatorCast: {
      // The name runs to the parameter list, past the pointer or reference declarators
      // that belong to the target type (operator const char*).
      TSNode params = conversionParameters(d);
      // The name runs up to the parameter list, or over the whole node when there is none. For
      // "operator const char*()" this gives "operator const char*".
      uint32_t end = ts_node_is_null(params) ? ts_node_end_byte(d) : ts_node_start_byte(params);
      uint32_t start = ts_node_start_byte(d);
      // Offsets beyond `content` mean the text is not the parsed one, so no slice is taken.
      if (end > content.size() || start > end) {
        return std::string(kUnknownName);
      }
      return oneSpaced(base::trimSpace(content.substr(start, end - start)));
    }
    // Any other node is the name itself: an identifier, a qualified name, a destructor or an
    // operator name. cleanName turns "SkipList<Key, Cmp>::NewNode" into "SkipList::NewNode".
    default: {
      std::string_view text = nodeText(content, d);
      if (text.empty()) {
        return firstIdentifierText(content, node);
      }
      return cleanName(text);
    }
    }
  }
  // The chain ended in a null node before reaching a name.
  return firstIdentifierText(content, node);
}

// The name a C or C++ type definition gives: its name field (never an attribute or a macro
// before it), else the variable or typedef name it declares, else an anonymous marker.
std::string typeName(std::string_view content, const KindTable& kinds, TSNode node, NodeKind kind) {
  TSNode name = fieldChild(node, "name");
  if (!ts_node_is_null(name)) {
    return cleanName(nodeText(content, name));
  }
  // A type with no name field takes the name of what its parent declares. "struct { int x; }
  // config;" gives "config", and "typedef struct { ... } Foo;" gives "Foo".
  TSNode parent = ts_node_parent(node);
  const NodeKind parentKind = ts_node_is_null(parent) ? NodeKind::kOther : kinds.of(parent);
  if (parentKind == NodeKind::kDeclaration || parentKind == NodeKind::kTypeDefinition ||
      parentKind == NodeKind::kFieldDeclaration) {
    TSNode declared = findIdentifier(fieldChild(parent, "declarator"));
    if (!ts_node_is_null(declared)) {
      return std::string(nodeText(content, declared));
    }
  }
  // Any kind other than class or union gets the struct marker.
  return kind == NodeKind::kClassSpecifier   ? "(anonymous class)"
         : kind == NodeKind::kUnionSpecifier ? "(anonymous union)"
                                             : "(anonymous struct)";
}

// The one identifier a parameter declaration of a test macro holds (`Suite` in
// TEST(Suite, Name)), or the empty view.
std::string_view macroArgumentName(std::string_view content, const KindTable& kinds, TSNode param) {
  // The parameter must be exactly one bare identifier, so "int Name" or "Name*" gives an empty
  // view.
  if (ts_node_named_child_count(param) != 1) return {};
  TSNode type = ts_node_named_child(param, 0);
  if (kinds.of(type) != NodeKind::kTypeIdentifier && kinds.of(type) != NodeKind::kIdentifier) {
    return {};
  }
  return nodeText(content, type);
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
  // A namespace keeps its written, nested form (a::b) after cleanName.
  case NodeKind::kNamespaceDefinition: {
    TSNode name = fieldChild(node, "name");
    if (ts_node_is_null(name)) {
      return std::string(kAnonymousNamespace);
    }
    return cleanName(nodeText(content, name));
  }
  case NodeKind::kStructSpecifier:
  case NodeKind::kClassSpecifier:
  case NodeKind::kUnionSpecifier:
    return typeName(content, kinds, node, kind);
  default:
    return firstIdentifierText(content, node);
  }
}

// Returns a string, which is empty on every rejection, so callers test for a test body with
// empty().
std::string testBodyName(std::string_view content, const KindTable& kinds, TSNode node) {
  static constexpr std::string_view kTestMacros[] = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST",
                                                     "TYPED_TEST_P"};
  // TEST(Suite, Name) { ... } parses as a function definition whose declarator is the macro call,
  // so it has no type field. A real function always has one and is rejected here.
  if (kinds.of(node) != NodeKind::kFunctionDefinition ||
      !ts_node_is_null(fieldChild(node, "type"))) {
    return {};
  }
  TSNode declarator = fieldChild(node, "declarator");
  if (kinds.of(declarator) != NodeKind::kFunctionDeclarator) return {};
  TSNode macro = fieldChild(declarator, "declarator");
  if (kinds.of(macro) != NodeKind::kIdentifier) return {};
  const std::string_view macroName = nodeText(content, macro);
  if (std::find(std::begin(kTestMacros), std::end(kTestMacros), macroName) ==
      std::end(kTestMacros)) {
    return {};
  }
  TSNode params = fieldChild(declarator, "parameters");
  // The macro must take exactly two arguments, the suite and the test. For example, TEST_F(DBTest,
  // Open) gives "DBTest.Open".
  if (ts_node_is_null(params) || ts_node_named_child_count(params) != 2) return {};
  const std::string_view suite = macroArgumentName(content, kinds, ts_node_named_child(params, 0));
  const std::string_view test = macroArgumentName(content, kinds, ts_node_named_child(params, 1));
  if (suite.empty() || test.empty()) return {};
  std::string out(suite);
  out += '.';
  out += test;
  return out;
}

} // namespace kestrum::analysis

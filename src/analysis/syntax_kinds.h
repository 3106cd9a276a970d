// Node classification by grammar symbol. Every node type name the extractor looks at maps to
// one NodeKind; a per-grammar table indexed by symbol turns the name comparisons into one
// array lookup per node, with the same answers as comparing ts_node_type's text.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <vector>

namespace kestrum::analysis {

enum class NodeKind : uint8_t {
  kOther,
  kIdentifier,      // "identifier"
  kTypeIdentifier,  // "type_identifier"
  kFieldIdentifier, // "field_identifier"
  kFunctionDefinition,
  kDeclaration,
  kFunctionDeclaration, // Go
  kMethodDeclaration,   // Go
  kTypeDeclaration,     // Go
  kStructSpecifier,
  kClassSpecifier,
  kNamespaceDefinition,
  kCompoundStatement,
  kFieldDeclarationList,
  kFunctionDeclarator,
  kPointerDeclarator,
  kReferenceDeclarator,
  kParenthesizedDeclarator,
  kAttributedDeclarator,
  kInitDeclarator,
  kOperatorCast,
  kParameterList,
  kTypeArguments,
  kPreprocInclude,
  kPreprocDef,
  kImportDeclaration,
  kConstSpec,
  kVarSpec,
  kCallExpression,
  kFuncLiteral,
  kOperator, // "operator"
  kTypeDefinition,
  kFieldDeclaration,
  kImportSpec,          // Go
  kSelectorExpression,  // Go
  kFieldExpression,     // C, C++
  kQualifiedIdentifier, // C++
  kTemplateFunction,    // C++
  kTemplateMethod,      // C++
  kFriendDeclaration,   // C++
  kUnionSpecifier,
  kDefaultMethodClause, // C++: "= default;"
  kDeleteMethodClause,  // C++: "= delete;"
  kCount,
};

class KindTable {
public:
  KindTable() = default;
  explicit KindTable(const TSLanguage* language);
  NodeKind of(TSNode node) const {
    TSSymbol symbol = ts_node_symbol(node);
    return symbol < kinds_.size() ? kinds_[symbol] : NodeKind::kOther;
  }

private:
  std::vector<NodeKind> kinds_;
};

// The table of a registered language's grammar (built once, then read-only; an empty table
// for any other grammar), or of the grammar of the node's tree.
const KindTable& kindTable(const TSLanguage* language);
inline const KindTable& kindTableOf(TSNode node) { return kindTable(ts_node_language(node)); }

inline bool isIdentifierLike(NodeKind kind) {
  return kind == NodeKind::kIdentifier || kind == NodeKind::kTypeIdentifier ||
         kind == NodeKind::kFieldIdentifier;
}

inline bool isNullNode(TSNode node) { return ts_node_is_null(node); }

} // namespace kestrum::analysis

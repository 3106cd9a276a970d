/*
 * Builds per-grammar tables that map every tree-sitter symbol to a NodeKind by matching the
 * symbol's name against kNames, so classifying a node later takes one vector index. kindTable
 * builds one table for each grammar in allLanguages() on first use, keeps them in a function-local
 * static, and only reads them afterwards. A grammar that is not registered gets an empty table,
 * whose every lookup answers kOther.
 */
#include "analysis/syntax_kinds.h"

#include <string_view>
#include <utility>

#include "analysis/languages/registry.h"

namespace kestrum::analysis {
namespace {

// Each node type name the extractor tests, with its kind. A name that a grammar lacks never
// matches, and several symbols sharing a name all receive that name's kind.
constexpr std::pair<std::string_view, NodeKind> kNames[] = {
    {"identifier", NodeKind::kIdentifier},
    {"type_identifier", NodeKind::kTypeIdentifier},
    {"field_identifier", NodeKind::kFieldIdentifier},
    {"function_definition", NodeKind::kFunctionDefinition},
    {"declaration", NodeKind::kDeclaration},
    {"function_declaration", NodeKind::kFunctionDeclaration},
    {"method_declaration", NodeKind::kMethodDeclaration},
    {"type_declaration", NodeKind::kTypeDeclaration},
    {"struct_specifier", NodeKind::kStructSpecifier},
    {"class_specifier", NodeKind::kClassSpecifier},
    {"namespace_definition", NodeKind::kNamespaceDefinition},
    {"compound_statement", NodeKind::kCompoundStatement},
    {"field_declaration_list", NodeKind::kFieldDeclarationList},
    {"function_declarator", NodeKind::kFunctionDeclarator},
    {"pointer_declarator", NodeKind::kPointerDeclarator},
    {"reference_declarator", NodeKind::kReferenceDeclarator},
    {"parenthesized_declarator", NodeKind::kParenthesizedDeclarator},
    {"attributed_declarator", NodeKind::kAttributedDeclarator},
    {"init_declarator", NodeKind::kInitDeclarator},
    {"operator_cast", NodeKind::kOperatorCast},
    {"parameter_list", NodeKind::kParameterList},
    {"type_arguments", NodeKind::kTypeArguments},
    {"preproc_include", NodeKind::kPreprocInclude},
    {"preproc_def", NodeKind::kPreprocDef},
    {"import_declaration", NodeKind::kImportDeclaration},
    {"const_spec", NodeKind::kConstSpec},
    {"var_spec", NodeKind::kVarSpec},
    {"call_expression", NodeKind::kCallExpression},
    {"func_literal", NodeKind::kFuncLiteral},
    {"operator", NodeKind::kOperator},
    {"type_definition", NodeKind::kTypeDefinition},
    {"field_declaration", NodeKind::kFieldDeclaration},
    {"import_spec", NodeKind::kImportSpec},
    {"selector_expression", NodeKind::kSelectorExpression},
    {"field_expression", NodeKind::kFieldExpression},
    {"qualified_identifier", NodeKind::kQualifiedIdentifier},
    {"template_function", NodeKind::kTemplateFunction},
    {"template_method", NodeKind::kTemplateMethod},
    {"friend_declaration", NodeKind::kFriendDeclaration},
    {"union_specifier", NodeKind::kUnionSpecifier},
    {"default_method_clause", NodeKind::kDefaultMethodClause},
    {"delete_method_clause", NodeKind::kDeleteMethodClause},
};

} // namespace

KindTable::KindTable(const TSLanguage* language) {
  const uint32_t count = ts_language_symbol_count(language);
  // Every symbol starts as kOther, so names missing from kNames classify as kOther.
  kinds_.assign(count, NodeKind::kOther);
  for (uint32_t symbol = 0; symbol < count; ++symbol) {
    const char* name = ts_language_symbol_name(language, static_cast<TSSymbol>(symbol));
    if (name == nullptr) {
      continue;
    }
    // This linear scan runs for every symbol but only once per grammar, when the table is built.
    for (const auto& [text, kind] : kNames) {
      if (text == name) {
        kinds_[symbol] = kind;
        break;
      }
    }
  }
}

const KindTable& kindTable(const TSLanguage* language) {
  // A function-local static is initialized once, even under concurrent first calls, so every table
  // is built a single time.
  static const std::vector<std::pair<const TSLanguage*, KindTable>> tables = [] {
    std::vector<std::pair<const TSLanguage*, KindTable>> out;
    for (const Language* registered : allLanguages()) {
      const TSLanguage* grammar = registered->grammar();
      out.emplace_back(grammar, KindTable(grammar));
    }
    return out;
  }();
  // Grammars are matched by pointer, so only the exact grammar objects from the registry find a
  // table.
  for (const auto& [grammar, table] : tables) {
    if (grammar == language) {
      return table;
    }
  }
  // The default-constructed table has no entries, so of() answers kOther for every symbol.
  static const KindTable none;
  return none;
}

} // namespace kestrum::analysis

// The name of an entity node, before any C++ scope prefix.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>

#include "analysis/syntax_kinds.h"

namespace kestrum::analysis {

inline constexpr std::string_view kUnknownName = "unknown";
inline constexpr std::string_view kAnonymousNamespace = "(anonymous namespace)";

// Go methods: "Receiver.Method" (a generic receiver by its type's name, List.Push).
// C and C++ functions: the declarator's name node, found through pointer, reference,
// parenthesised and attributed declarators, its text unchanged (parse, Foo::run, ~Foo,
// operator==); a conversion operator by its text before the parameter list (operator bool);
// template arguments left out (SkipList::NewNode).
// Namespaces: their name as written (a::b), or "(anonymous namespace)".
// Structs, classes and unions: their name (never an attribute or macro before it,
// DBImpl::Writer for an out-of-class definition), else the variable or typedef name they
// declare, else "(anonymous struct)", "(anonymous class)" or "(anonymous union)". Everything else,
// and the cases above when their node is missing: the first identifier-like node. "unknown" when
// there is none.
std::string entityName(std::string_view content, const KindTable& kinds, TSNode node,
                       NodeKind kind);

// The name a test runner reports for the body of a gtest test macro, "Suite.Name" for
// TEST(Suite, Name) { ... } (and TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P), whatever
// namespace it stands in; empty for any other node.
std::string testBodyName(std::string_view content, const KindTable& kinds, TSNode node);

} // namespace kestrum::analysis

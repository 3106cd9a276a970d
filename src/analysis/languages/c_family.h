// What C and C++ share in their language entries (c.cpp, cpp.cpp).
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>

namespace kestrum::analysis {

// From the node's direct function declarator to the end of that declarator's parameter list
// (or of the declarator, without one), trimmed: "parse(const char *s)" for
// "static int parse(const char *s) {...}". Empty without a direct function declarator (a
// struct, class or namespace, or a function returning a pointer).
std::string cFamilySignature(std::string_view names, TSNode node);

} // namespace kestrum::analysis

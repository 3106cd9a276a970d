// What C and C++ share in their language entries (c.cpp, cpp.cpp).
#pragma once

#include <tree_sitter/api.h>

#include <span>
#include <string>
#include <string_view>

#include "analysis/entity_walk.h"
#include "analysis/languages/registry.h"

namespace kestrum::analysis {

// From the node's direct function declarator to the end of that declarator's parameter list
// (or of the declarator, without one), trimmed: "parse(const char *s)" for
// "static int parse(const char *s) {...}". Empty without a direct function declarator (a
// struct, class or namespace, or a function returning a pointer).
std::string cFamilySignature(std::string_view names, TSNode node);

// The entry of a C-family language: macros masked, the shared walk with `rules`, the
// declarator's signature, calls resolved through includes, cppcheck.
constexpr Language cFamilyLanguage(std::string_view id, std::string_view displayName,
                                   std::span<const Extension> extensions,
                                   const TSLanguage* (*grammar)(),
                                   std::span<const std::string_view> entityTypes,
                                   const WalkRules* rules) {
  return Language{
      .id = id,
      .displayName = displayName,
      .extensions = extensions,
      .grammar = grammar,
      .masksMacros = true,
      .entityTypes = entityTypes,
      .walk = walkTree,
      .walkRules = rules,
      .signature = cFamilySignature,
      .calls = CallRules::kCIncludes,
      .linter = Linter::kCppcheck,
  };
}

} // namespace kestrum::analysis

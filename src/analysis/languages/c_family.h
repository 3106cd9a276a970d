// What C and C++ share in their language entries (c.cpp, cpp.cpp).
#pragma once

#include <tree_sitter/api.h>

#include <span>
#include <string>
#include <string_view>

#include "analysis/entity_walk.h"
#include "analysis/languages/registry.h"

namespace kestrum::analysis {

// From the node's function declarator (a direct child, or below the pointer and reference
// declarators of its result type) to the end of that declarator's parameter list (or of the
// declarator, without one), on one line: "parse(const char *s)" for
// "static int parse(const char *s) {...}", "dup(const char *s)" for "char *dup(...)".
// Comments are left out and each run of white space is one space. Empty without a function
// declarator (a struct, class or namespace).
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

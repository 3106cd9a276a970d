// The text of C and C++ names as a programmer writes them: template arguments and stray white
// space left out, and the test that tells a name from a parse artefact.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::analysis {

// `text` without template argument lists (SkipList<Key, Cmp>::NewNode -> SkipList::NewNode;
// the "<" of operator<, operator<< and operator<=> is kept), with white space dropped except
// one space between two words (operator bool), and without a leading "::".
std::string cleanName(std::string_view text);

// Whether `name` is one line of identifiers, each optionally prefixed by "~", joined by "::",
// none of them a C or C++ keyword, the last one possibly an operator name (operator==,
// operator const std::locale&). Anything else (a name holding a
// class body, "namespace", "if") comes from a parse error.
bool isUsableName(std::string_view name);

} // namespace kestrum::analysis

// C and C++ source as the grammar can read it without a preprocessor. tree-sitter sees
// macros as plain identifiers, so an export macro between `class` and the name, an annotation
// macro after a parameter list or a line holding only `FMT_BEGIN_NAMESPACE` turns the
// surrounding definition into a parse error, and the error then spoils the names of
// everything after it. Masking such text with spaces before parsing keeps every byte offset
// and line number, so bodies and positions still come from the original text.
#pragma once

#include <string>
#include <string_view>

#include "analysis/project_macros.h"

namespace kestrum::analysis {

// A copy of `text` (same length, same line breaks) with these overwritten by spaces:
//   - a line holding nothing but a macro-like name (FMT_BEGIN_NAMESPACE);
//   - macro-like names between `class`/`struct`/`union` and the name of a type being
//     defined (class LEVELDB_EXPORT Cache : ...);
//   - macro-like names, with their argument list, after a parameter list and before the
//     body or the end of the declaration (void Reset() LOCKS_EXCLUDED(mu_) {);
//   - macro-like names with an underscore directly before a declaration keyword
//     (FMT_CONSTEXPR auto f(), static FMT_INLINE void g());
//   - the arguments of a macro call standing as a statement of a function body when one of
//     them is a builtin type (PARSE_FOR_TYPE(int16_t, 0);, ASSERT_OCTAL(unsigned short, 7U););
//   - a preprocessor conditional that begins in the middle of a declaration or expression,
//     whose branches do not balance their braces and parentheses, or one of whose branches
//     ends in the middle of a declaration or expression (`res =`, `static int` before
//     #endif): its directive lines and
//     every branch but the first (the grammar can only follow one branch there).
// Macro-like: upper-case letters, digits and underscores, at least two characters, with a
// letter. Comments, string and character literals are never changed.
//
// Before any of that, the project's own macros (project_macros.h), when given, are applied
// where they are used as the preprocessor would, within the text's own length: one that
// vanishes becomes spaces; one that opens named namespaces becomes `namespace a::b{` padded
// with spaces (inline namespaces are left out, as they are of qualified names), and the
// macro that closes them becomes the one `}` that matches. The replacement must fit in the
// macro's name and the blanks after it on its line, so that no offset or line moves; one
// that does not fit is blanked, with its closing macro, and the names inside keep only the
// scopes the grammar sees. `namespaces` false (C) blanks namespace macros all the same.
std::string maskPreprocessorNoise(std::string_view text, const ProjectMacros* macros = nullptr,
                                  bool namespaces = true);

} // namespace kestrum::analysis

// A model's answer as a vault page holds it: under a heading of ours, and unable to reach past
// it. Whatever the answer holds (a code fence it never closed, its own "## Callers", a C++
// template argument, "[[nodiscard]]", "#include"), the sections, links and code of the page
// around it read as they would without it.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::vault {

// `text` made safe to place below a level-2 heading, control characters left out (pageText).
// - A code fence the text leaves open is closed at its end. Fence lines are moved to the
//   line's start, so that no list or indentation around them decides whether they open or
//   close a block; the lines between them are kept as written.
// - Outside code (fences and inline code spans): headings are demoted two levels, below the
//   page's own; a line of "=" or "-" right under a paragraph, which would make it a heading,
//   is set apart by a blank line; and "<" before a letter, "/", "!" or "?" (an HTML tag or
//   comment), "[[" (a wiki link or embed), "%%" (a hidden comment) and "#" before a word
//   character (a tag) are escaped with a backslash, so that they show as written. A character
//   the text already escapes is kept as it is.
std::string containedText(std::string_view text);

} // namespace kestrum::vault

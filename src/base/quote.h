// Quoting of texts as Go's %q verb (strconv.Quote) writes them.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::base {

// The text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", \xHH for
// invalid UTF-8 bytes and ASCII controls, \uHHHH / \UHHHHHHHH for other non-printable runes.
std::string goQuote(std::string_view text);

// Whether the code point is printable by Go's unicode.IsPrint rules (the space U+0020 is
// printable, other spaces are not).
bool isPrintableRune(char32_t r);

// Decodes one UTF-8 sequence at the start of `s`. Returns the rune and its length; an invalid
// or truncated sequence gives U+FFFD with length 1 (0 for an empty input).
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune decodeRune(std::string_view s);

} // namespace kestrum::base

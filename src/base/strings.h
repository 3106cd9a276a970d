// Small text helpers with the results of Go's strings package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrum::base {

// Splits at every occurrence of `sep`, keeping empty pieces: "a,,b" gives "a", "", "b" and
// "" gives one empty piece. REQUIRES: `sep` is not empty.
std::vector<std::string> splitString(std::string_view s, std::string_view sep);

// The pieces joined with `sep` between them.
std::string joinStrings(const std::vector<std::string>& pieces, std::string_view sep);

// Whether the code point is Unicode white space (Go's unicode.IsSpace).
bool isSpaceRune(char32_t r);

// The text without leading and trailing Unicode white space (strings.TrimSpace).
std::string_view trimSpace(std::string_view s);

} // namespace kestrum::base

// Lexical path cleaning for "/"-separated paths, as the filter compares them.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::analysis {

// The shortest path equivalent by pure text processing: repeated slashes collapsed, "."
// elements dropped, ".." resolved against the preceding element (kept when nothing precedes
// it in a relative path, dropped at the root of a rooted one), no trailing slash. The empty
// path cleans to ".".
std::string cleanPath(std::string_view path);

} // namespace kestrum::analysis

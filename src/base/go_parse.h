// Reading booleans and integers as Go's strconv does, with the short error words the flag
// parser reports.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace kestrum::base {

// strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False; otherwise "parse error".
Result<bool> parseGoBool(std::string_view s);

// strconv.ParseInt(s, 0, 64): optional sign, then decimal, 0x/0X hex, 0o/0O or leading-0
// octal, 0b/0B binary, with "_" allowed between digits. Errors are "parse error" and
// "value out of range".
Result<int64_t> parseGoInt(std::string_view s);

} // namespace kestrum::base

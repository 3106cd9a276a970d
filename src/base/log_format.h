// The pieces of a log line, apart from the logger's state, so they can be checked alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::base {

// "2006-01-02T15:04:05.000+07:00" for a local time given as its fields: the millisecond is
// truncated, the offset written as +hh:mm or -hh:mm (seconds of an offset dropped), "Z" when
// the offset is zero.
std::string logTextTime(int year, int month, int day, int hour, int minute, int second,
                        int64_t nanos, int64_t offsetSeconds);

// "2006/01/02 15:04:05"
std::string logPlainTime(int year, int month, int day, int hour, int minute, int second);

// Whether a key or value must be written in double quotes: it is empty, or holds a blank,
// "=", a double quote, an ASCII control character (DEL excepted), invalid UTF-8, U+FFFD, or
// a non-ASCII rune that is white space or not printable. A backslash alone does not.
bool logNeedsQuoting(std::string_view s);

// The text as it appears in a line: quoted with Go's %q escapes when it needs quoting.
std::string logText(std::string_view s);

} // namespace kestrum::base

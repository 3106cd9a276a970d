/*
 * Builds the timestamp forms of a log line and decides whether a text needs quoting, from plain
 * values, leaving the clock and the logger state to the caller.
 */
#include "base/log_format.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "base/strings.h"

namespace kestrum::base {

std::string logTextTime(int year, int month, int day, int hour, int minute, int second,
                        int64_t nanos, int64_t offsetSeconds) {
  // nanos / 1000000 truncates to milliseconds: 999999999 ns prints .999.
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", year, month, day, hour,
                              minute, second, nanos / 1000000);
  if (offsetSeconds == 0) return s + "Z";
  // Whole minutes, truncated toward zero; an offset under one minute shows as +00:00.
  int64_t minutes = offsetSeconds / 60;
  char sign = '+';
  // An offset of -19800 s gives -330 minutes, written as -05:30.
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  return s + fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

std::string logPlainTime(int year, int month, int day, int hour, int minute, int second) {
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

bool logNeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // DEL (0x7f) passes unquoted; only bytes below 0x20 count as controls here.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    // Invalid UTF-8 decodes to U+FFFD, so it is quoted as well.
    const DecodedRune r = decodeRune(s.substr(i));
    if (r.rune == 0xFFFD || isSpaceRune(r.rune) || !isPrintableRune(r.rune)) return true;
    i += r.size;
  }
  return false;
}

std::string logText(std::string_view s) { return logNeedsQuoting(s) ? goQuote(s) : std::string(s); }

} // namespace kestrum::base

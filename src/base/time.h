// A point in time as the store keeps it: an instant with nanosecond resolution plus the zone
// offset it was recorded in (the zone's name is not kept).
#pragma once

#include <cstdint>

namespace kestrum::base {

struct Time {
  // Seconds since 0001-01-01 00:00:00 UTC.
  int64_t seconds = 0;
  // Nanoseconds within the second, 0 to 999999999.
  int32_t nanos = 0;
  // Offset of the recording zone east of UTC, in seconds.
  int32_t offsetSeconds = 0;
  // True when the time is in UTC itself rather than in a zone that happens to have offset 0.
  bool utc = true;

  // Go's zero time, 0001-01-01 00:00:00 UTC.
  bool isZero() const { return seconds == 0 && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;

  // The current time in the local zone.
  static Time now();
  // Seconds between 0001-01-01 and 1970-01-01.
  static constexpr int64_t kUnixToInternal = 62135596800;
  int64_t unixSeconds() const { return seconds - kUnixToInternal; }
};

} // namespace kestrum::base

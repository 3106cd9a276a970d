// The binary form of a time that the store file carries (the form Go's time.Time gives
// from MarshalBinary): version byte 1, seconds since year 1 (int64, big-endian), nanoseconds
// (int32), zone offset in minutes east of UTC (int16, -1 for UTC itself). Version 2 adds one
// byte with the seconds part of an offset that is not a whole number of minutes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace kestrum::store {

// Fails for an offset the form cannot hold: beyond ±32767 minutes, or one that truncates to
// -1 minute (which would read back as UTC).
Result<std::string> marshalTime(const base::Time& t);

// Fails unless `data` is 15 bytes of version 1 or 16 bytes of version 2 with nanoseconds
// below one second.
Result<base::Time> unmarshalTime(std::string_view data);

} // namespace kestrum::store

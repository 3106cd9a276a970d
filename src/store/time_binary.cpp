/*
 * Encodes and decodes a base::Time field by field, with two helpers that write and read unsigned
 * big-endian integers of a given byte width. marshalTime picks version 1 or 2 from the zone offset
 * and appends 15 or 16 bytes; unmarshalTime checks version, length and nanoseconds before
 * rebuilding the time, turning the -1 minute marker back into UTC.
 */
#include "store/time_binary.h"

#include <cstdint>

namespace kestrum::store {
namespace {

void putBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads `bytes` bytes from `at` on; the caller has already checked the length, so no bounds are
// checked here.
uint64_t getBigEndian(std::string_view in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

} // namespace

Result<std::string> marshalTime(const base::Time& t) {
  int64_t offsetMin = -1;
  int offsetSec = 0;
  uint8_t version = 1;
  if (!t.utc) {
    if (t.offsetSeconds % 60 != 0) {
      version = 2;
      // C++ division and remainder truncate toward zero, so both parts keep the offset's sign:
      // -3630 gives offsetMin -60 and offsetSec -30, which reads back as -60*60 + -30 = -3630.
      offsetSec = t.offsetSeconds % 60;
    }
    offsetMin = t.offsetSeconds / 60;
    if (offsetMin < -32768 || offsetMin == -1 || offsetMin > 32767)
      return Error("Time.MarshalBinary: unexpected zone offset");
  }
  std::string out;
  out.reserve(16);
  out.push_back(static_cast<char>(version));
  putBigEndian(out, static_cast<uint64_t>(t.seconds), 8);
  putBigEndian(out, static_cast<uint32_t>(t.nanos), 4);
  // The cast through int16_t stores a negative offset in two's complement, so -60 minutes becomes
  // 0xFFC4.
  putBigEndian(out, static_cast<uint16_t>(static_cast<int16_t>(offsetMin)), 2);
  if (version == 2) out.push_back(static_cast<char>(static_cast<int8_t>(offsetSec)));
  return out;
}

Result<base::Time> unmarshalTime(std::string_view data) {
  if (data.empty()) return Error("Time.UnmarshalBinary: no data");
  uint8_t version = static_cast<uint8_t>(data[0]);
  if (version != 1 && version != 2) return Error("Time.UnmarshalBinary: unsupported version");
  size_t want = version == 2 ? 16 : 15;
  if (data.size() != want) return Error("Time.UnmarshalBinary: invalid length");
  base::Time t;
  t.seconds = static_cast<int64_t>(getBigEndian(data, 1, 8));
  int32_t nanos = static_cast<int32_t>(getBigEndian(data, 9, 4));
  if (nanos < 0 || nanos > 999999999) return Error("Time.UnmarshalBinary: invalid nanoseconds");
  t.nanos = nanos;
  // Sign-extends through int16_t before scaling, so 0xFFC4 reads as -60 minutes, that is -3600
  // seconds.
  int32_t offset = static_cast<int16_t>(getBigEndian(data, 13, 2)) * 60;
  if (version == 2) offset += static_cast<int8_t>(data[15]);
  // A total of -60 seconds is the UTC marker: the stored -1 minute, or any minute and seconds
  // bytes that add up to it.
  if (offset == -60) {
    t.utc = true;
    t.offsetSeconds = 0;
  } else {
    t.utc = false;
    t.offsetSeconds = offset;
  }
  return t;
}

} // namespace kestrum::store

#include "base/time.h"

#include <ctime>

namespace kestrum::base {

Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  Time t;
  t.seconds = static_cast<int64_t>(ts.tv_sec) + kUnixToInternal;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offsetSeconds = static_cast<int32_t>(local.tm_gmtoff);
  t.utc = false;
  return t;
}

} // namespace kestrum::base

// The compact duration form of Go's time.Duration.String: 1h2m3.5s, 250ms, 1.5µs, 0s.
#pragma once

#include <chrono>
#include <string>

namespace kestrum::base {

std::string compactDuration(std::chrono::nanoseconds d);

} // namespace kestrum::base

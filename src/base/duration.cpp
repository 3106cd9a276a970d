#include "base/duration.h"

#include <cstdint>

namespace kestrum::base {
namespace {

// ".ddd" with `digits` digits of `frac`, trailing zeros dropped; empty when frac is 0.
std::string fraction(uint64_t frac, int digits) {
  if (frac == 0) return "";
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!s.empty() && s.back() == '0')
    s.pop_back();
  return "." + s;
}

} // namespace

std::string compactDuration(std::chrono::nanoseconds d) {
  const int64_t v = d.count();
  // Negate in unsigned arithmetic so the most negative value works too.
  const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (u == 0) return "0s";
  std::string out = v < 0 ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ns";
  if (u < 1000000) return out + std::to_string(u / 1000) + fraction(u % 1000, 3) + "µs";
  if (u < 1000000000) return out + std::to_string(u / 1000000) + fraction(u % 1000000, 6) + "ms";
  const uint64_t secs = u / 1000000000;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(secs % 60) + fraction(u % 1000000000, 9) + "s";
}

} // namespace kestrum::base

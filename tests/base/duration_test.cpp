#include "base/duration.h"

#include <gtest/gtest.h>

namespace kestrum::base {
namespace {

using std::chrono::nanoseconds;

TEST(CompactDuration, MatchesGoForms) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5µs"},
      {250000000, "250ms"},
      {2500000000, "2.5s"},
      {3723500000000, "1h2m3.5s"},
      {83456789012, "1m23.456789012s"},
      {3600000000000, "1h0m0s"},
      {-2500000000, "-2.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(compactDuration(nanoseconds(ns)), want) << ns;
}

}  // namespace
}  // namespace kestrum::base

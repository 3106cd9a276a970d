/*
 * Checks compactDuration against Go's duration text in two ways. One is a fixed table of
 * nanosecond counts with the expected strings. The other is a differential run in which the Go
 * base_peer formats fixed edge values and 2000 seeded random ones, and the C++ result must match
 * each returned line.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <random>

#include "base_peer.h"

namespace kestrum::base {
namespace {

using std::chrono::nanoseconds;

TEST(CompactDuration, MatchesGoForms) {
  // As a worked example, 3723500000000 ns is 3600e9 (1h) plus 120e9 (2m) plus 3.5e9, which reads
  // "1h2m3.5s". Counts under one second use ns, µs or ms, and once hours appear, minutes and
  // seconds are always written out. INT64_MIN is included even though its magnitude does not fit
  // in int64.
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
  for (const auto& [ns, want] : cases)
    EXPECT_EQ(compactDuration(nanoseconds(ns)), want) << ns;
}

TEST(CompactDurationInterop, MatchesGoDurationString) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "base_peer");
  std::vector<int64_t> cases = {0,
                                1,
                                -1,
                                999,
                                1000,
                                1001,
                                999999,
                                1000000,
                                1000001,
                                999999999,
                                1000000000,
                                59999999999,
                                60000000000,
                                3599999999999,
                                3600000000000,
                                86400000000000,
                                INT64_MAX,
                                INT64_MIN,
                                INT64_MIN + 1,
                                1100,
                                1010,
                                1000100,
                                10000000,
                                120000000000};
  // The fixed seed makes the random cases the same on every run.
  std::mt19937_64 rng(7);
  // Magnitudes spread over every unit from nanoseconds to thousands of hours.
  for (int i = 0; i < 2000; ++i) {
    // The value is drawn below 1e18 and then divided by ten once for each of 18 down to
    // `digits`+1. With digits=3 that is 15 divisions, leaving a value below 1000; with digits=0 it
    // becomes 0.
    const int digits = static_cast<int>(rng() % 19);
    int64_t v = static_cast<int64_t>(rng() % 1000000000000000000ULL);
    for (int d = 18; d > digits; --d)
      v /= 10;
    cases.push_back(rng() % 2 ? v : -v);
  }
  std::vector<std::string> input;
  for (int64_t c : cases)
    input.push_back(std::to_string(c));
  // The peer answers one line per case in order, and runPeerLines pads or cuts its answer to the
  // number of cases, so `want[i]` always exists.
  const std::vector<std::string> want = runPeerLines(peer, "duration", input);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(compactDuration(nanoseconds(cases[i])), want[i]) << cases[i];
  }
}

} // namespace
} // namespace kestrum::base

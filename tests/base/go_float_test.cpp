#include "base/go_float.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "base_peer.h"

namespace kestrum::base {
namespace {

TEST(GoFloat, WritesGoForms) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {0.5, "0.5"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases)
    EXPECT_EQ(goFloat(v), want) << fmt::format("{}", v);
}

std::vector<double> floatCases() {
  std::vector<double> cases = {0.0,
                               -0.0,
                               1.0,
                               -1.0,
                               100000.0,
                               999999.0,
                               999999.5,
                               1e5,
                               1e-4,
                               9.9999e-5,
                               1e-5,
                               1.5e300,
                               std::numeric_limits<double>::max(),
                               std::numeric_limits<double>::min(),
                               std::numeric_limits<double>::denorm_min(),
                               2.5e-308,
                               123456789012345678901.0,
                               0.1,
                               1.0 / 3.0,
                               9007199254740993.0};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 3000; ++i)
    cases.push_back(std::bit_cast<double>(rng()));
  // Values near the exponent-form boundaries, with few and many digits.
  std::uniform_int_distribution<int> exp10(-8, 25);
  std::uniform_int_distribution<int> mant(1, 999);
  for (int i = 0; i < 2000; ++i)
    cases.push_back(mant(rng) * std::pow(10.0, exp10(rng)));
  return cases;
}

TEST(GoFloatInterop, MatchesFormatFloatAndPercentV) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "base_peer");
  const std::vector<double> cases = floatCases();
  std::vector<std::string> input;
  for (double v : cases)
    input.push_back(fmt::format("{:016x}", std::bit_cast<uint64_t>(v)));
  const std::vector<std::string> want = runPeerLines(peer, "float", input);
  size_t mismatches = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string got = goFloat(cases[i]);
    // The peer prints strconv's form and fmt's %v form, which must be the same.
    if (got + "\t" + got != want[i] && ++mismatches <= 10) {
      ADD_FAILURE() << "bits " << input[i] << ": got " << got << ", Go gives " << want[i];
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

} // namespace
} // namespace kestrum::base

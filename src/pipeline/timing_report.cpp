// The timing report printed after a successful analysis or documentation run.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "pipeline/documenter.h"

namespace kestrum::pipeline {
namespace {

// Widths count characters, not bytes, so "µs" rows line up.
void printRow(std::string_view stage, std::string_view duration) {
  fmt::print("{:<25} {:<15}\n", stage, duration);
}

} // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (ns >= 1000000000) return fmt::format("{:.2f}s", seconds);
  if (ns < 1000000) return fmt::format("{:.2f}µs", seconds * 1e6);
  return fmt::format("{:.2f}ms", seconds * 1e3);
}

void Documenter::PrintTimingReport() {
  std::vector<stageTiming> rows;
  {
    Lock lock(*this);
    rows = timings;
  }
  if (rows.empty()) return;
  const std::string rule(40, '-');
  fmt::print("\nExecution Timing Report\n");
  printRow("Stage", "Duration");
  fmt::print("{}\n", rule);
  std::chrono::nanoseconds sum{0};
  for (const auto& t : rows) {
    printRow(t.name, formatDuration(t.duration));
    sum += t.duration;
  }
  fmt::print("{}\n", rule);
  printRow("Total Wall Time", formatDuration(sum));
  std::fflush(stdout);
}

} // namespace kestrum::pipeline

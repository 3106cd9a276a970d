// The timing report printed after a successful analysis or documentation run.
#include <algorithm>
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
  // Splitting whole seconds from the remainder keeps the fraction exact in a double even for long
  // counts: 1500000000 ns gives 1 + 0.5, printed as "1.50s".
  const double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  if (ns >= 1000000000) return fmt::format("{:.2f}s", seconds);
  // Below one millisecond the figure is shown in microseconds, so 2500 ns prints "2.50µs"; from 1
  // ms to just under 1 s it prints in milliseconds.
  if (ns < 1000000) return fmt::format("{:.2f}µs", seconds * 1e6);
  return fmt::format("{:.2f}ms", seconds * 1e3);
}

void ModelFigures::add(const records::PerformanceMetrics& p) {
  ++answers;
  promptTokens += p.PromptTokens;
  // A cached count above the prompt's own is clamped, so cachedTokens never exceeds promptTokens.
  cachedTokens += std::min(p.CachedTokens, p.PromptTokens);
  const int64_t evaluated = std::max<int64_t>(0, p.PromptTokens - p.CachedTokens);
  // Only answers that report a prompt speed and evaluated something add time, so the printed speed
  // covers timed tokens alone: 1000 prompt tokens with 200 cached at 400/s add 800 tokens and 2
  // seconds.
  if (p.PromptTPS > 0 && evaluated > 0) {
    evaluatedTokens += evaluated;
    promptSeconds += static_cast<double>(evaluated) / p.PromptTPS;
  }
  newTokens += p.NewTokens;
  if (p.NewTPS > 0 && p.NewTokens > 0) {
    timedNewTokens += p.NewTokens;
    newSeconds += static_cast<double>(p.NewTokens) / p.NewTPS;
  }
}

namespace {

// " at X/s", or nothing without a time.
std::string speed(int64_t timed, double seconds) {
  if (timed <= 0 || seconds <= 0) return "";
  return fmt::format(" at {:.1f}/s", static_cast<double>(timed) / seconds);
}

// "Model answers: 43; prompt tokens: 19886 (5636 from the cache, 14250 evaluated at
// 4230.4/s); answer tokens: 11008 at 236.1/s (speeds per request)".
void printFigures(const ModelFigures& f) {
  // Nothing is printed when no answer came back or none carried token counts.
  if (f.answers == 0 || f.promptTokens + f.newTokens == 0) return;
  fmt::print("\nModel answers: {}; prompt tokens: {} ({} from the cache, {} evaluated{}); answer "
             "tokens: {}{} (speeds per request)\n",
             f.answers, f.promptTokens, f.cachedTokens, f.promptTokens - f.cachedTokens,
             speed(f.evaluatedTokens, f.promptSeconds), f.newTokens,
             speed(f.timedNewTokens, f.newSeconds));
}

} // namespace

void Documenter::PrintTimingReport() {
  std::vector<stageTiming> rows;
  ModelFigures figured;
  {
    // The rows and figures are copied under the lock so the printing below runs without holding
    // it.
    Lock lock(*this);
    rows = timings;
    figured = figures;
  }
  if (rows.empty()) return;
  const std::string rule(40, '-');
  fmt::print("\nExecution Timing Report\n");
  printRow("Stage", "Duration");
  fmt::print("{}\n", rule);
  // The total is the sum of the stage durations, not a separately measured clock.
  std::chrono::nanoseconds sum{0};
  for (const auto& t : rows) {
    printRow(t.name, formatDuration(t.duration));
    sum += t.duration;
  }
  fmt::print("{}\n", rule);
  printRow("Total Wall Time", formatDuration(sum));
  printFigures(figured);
  std::fflush(stdout);
}

} // namespace kestrum::pipeline

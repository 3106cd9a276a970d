#include "pipeline/run_outcome.h"

#include <fmt/format.h>

namespace kestrum::pipeline {

std::string outcomeLine(const Documenter& d) {
  Documenter::Lock lock(d);
  std::string line = "Run outcome:";
  for (size_t i = 0; i < d.tallies.size(); ++i) {
    const PhaseTally& t = d.tallies[i];
    if (i > 0) line += ';';
    if (d.DryRun) {
      line += fmt::format(" phase {} validated={} reused={} failed={}", i + 1, t.validated,
                          t.reused, t.failed);
    } else {
      line += fmt::format(" phase {} answered={} reused={} failed={}", i + 1, t.answered, t.reused,
                          t.failed);
    }
  }
  return line;
}

int64_t failedItems(const Documenter& d) {
  Documenter::Lock lock(d);
  int64_t failed = 0;
  for (const PhaseTally& t : d.tallies)
    failed += t.failed;
  return failed;
}

} // namespace kestrum::pipeline

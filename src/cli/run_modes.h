// The three modes of the documentation run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/doc_flags.h"
#include "pipeline/documenter.h"

namespace kestrum::cli {

// What the start-up settled before a mode runs.
struct RunSettings {
  std::vector<std::string> roots;    // the root option split at "," (not trimmed)
  std::vector<std::string> excludes; // the exclude option split at ","
  int64_t parallel = 1;
  int64_t workers = 1;
};

// The exit status of a documentation run that finished but left items without an answer.
inline constexpr int kExitItemsFailed = 3;

// Runs export, analysis only or documentation, the first that applies, and returns the exit
// status: 0, 1 (failure, or the store could not be saved at the end) or kExitItemsFailed.
// Prints the timing report after a successful analysis or documentation, and the run outcome
// line after a documentation run.
int runMode(pipeline::Documenter& d, const DocOptions& o, const RunSettings& run);

} // namespace kestrum::cli

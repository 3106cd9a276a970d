// The one-line progress display of a phase: a "Starting" line on standard error and, when
// standard error is a terminal, a status line redrawn every two seconds with the name, the
// done and total counts and the percentage. The logger keeps the status line below its
// records; when standard error is not a terminal no progress line is written at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "pipeline/documenter.h"

namespace kestrum::pipeline {

// The stop signal of one display, and its display task when one runs.
struct ProgressSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread display;

  ~ProgressSignal();
  // Gives the signal; the display task ends at its next wait.
  void give();
};

// Sets progressName and a new progressDone, prints "Starting NAME [Total Items: N]..." on
// standard error and, on a terminal, starts the display task. A display still running from
// an earlier StartProgress is stopped first. REQUIRES: `mu` not held.
void StartProgress(Documenter& d, const std::string& name) KESTRUM_EXCLUDES(d.mutex());

// Ends the display (if any) and, when a progress line is shown, ends that line. Waits for the
// display task, which ends at once on the signal, so the Documenter may go away afterwards.
// REQUIRES: `mu` not held.
void StopProgress(Documenter& d) KESTRUM_EXCLUDES(d.mutex());

// Stops the progress display when it goes out of scope: every way out of a phase stops it.
class ProgressScope {
public:
  ProgressScope(Documenter& d, const std::string& name) : d_(d) { StartProgress(d, name); }
  ~ProgressScope() { StopProgress(d_); }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

private:
  Documenter& d_;
};

// "\r%-20s [%d/%d] %5.1f%%   " (the line one tick prints); empty when total is 0 or less.
std::string progressLine(const std::string& name, int64_t completed, int64_t total);

// Runs StartProgress with another tick period (tests only).
void startProgressWithPeriod(Documenter& d, const std::string& name,
                             std::chrono::milliseconds period);

} // namespace kestrum::pipeline

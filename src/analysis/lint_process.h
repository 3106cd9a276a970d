// Runs a linter as a child process: no shell, a given working directory, standard input from
// /dev/null, both output streams captured, and the child always waited for. The child leads a
// process group of its own, so everything it starts can be stopped with it; nothing of a run
// outlives runChild.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::analysis {

struct ChildLimits {
  // The whole run, from start to the last byte read; zero means no limit. On expiry the
  // process group is killed and ChildRun::timedOut is set.
  std::chrono::milliseconds timeout{0};
  // Bytes kept of both streams together; beyond it the group is killed and
  // ChildRun::truncated is set.
  size_t maxOutputBytes = size_t{64} << 20;
  // After the child itself has exited, how long its output may stay open (held by a process
  // it left behind) before the group is killed and reading stops.
  std::chrono::milliseconds exitGrace{2000};
};

struct ChildRun {
  // Empty when the child started and exited with status 0; otherwise why the run failed
  // ("exit status 1", "signal: killed", "cannot start go: No such file or directory",
  // "timed out after 30m0s").
  std::string failure;
  std::string out;
  std::string err;
  bool timedOut = false;
  // The output limit was reached: out and err hold what was read up to it.
  bool truncated = false;
  // The child exited while a process it started still held its output open.
  bool leftBehind = false;

  bool failed() const { return !failure.empty(); }
};

// argv[0] is looked up on PATH when it holds no "/". The child gets this process's environment
// without the variables removed by hideFromChildren, default signal dispositions and an empty
// signal mask. Safe to call from several threads at once.
// REQUIRES: argv is not empty.
ChildRun runChild(const std::vector<std::string>& argv, const std::string& workingDir,
                  const ChildLimits& limits = {});

// Removes the variable `name` from every later child's environment, and any variable whose value
// is `value` when that is not empty (a secret passed on the command line may also sit in some
// other variable).
void hideFromChildren(const std::string& name, const std::string& value = "");

// Kills the process groups of all runs in progress (SIGKILL). Called when this process is
// about to end; the runs then finish at once.
void killRunningChildren();

// The time limit of one linter run over one root: KESTRUM_LINT_TIMEOUT in seconds when it
// is set to a positive whole number, 30 minutes otherwise.
std::chrono::milliseconds lintTimeout();

// The limits of one linter run over one root (lintTimeout and the default output limit).
ChildLimits lintLimits();

// Logs a warning for each limit the run hit. False when its findings must be dropped (it
// timed out); output cut at the size limit is still read.
bool usableRun(std::string_view linter, const std::string& root, const ChildRun& run);

} // namespace kestrum::analysis

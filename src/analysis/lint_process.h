// Runs a linter as a child process: no shell, a given working directory, standard input from
// /dev/null, both output streams read whole, and the child always waited for.
#pragma once

#include <string>
#include <vector>

namespace kestrum::analysis {

struct ChildRun {
  // Empty when the child started and exited with status 0; otherwise why the run failed
  // ("exit status 1", "signal: killed", "cannot start go: No such file or directory").
  std::string failure;
  std::string out;
  std::string err;

  bool failed() const { return !failure.empty(); }
};

// argv[0] is looked up on PATH when it holds no "/". The child gets this process's
// environment. Safe to call from several threads at once.
// REQUIRES: argv is not empty.
ChildRun runChild(const std::vector<std::string>& argv, const std::string& workingDir);

} // namespace kestrum::analysis

// Runs a program as a child process, without a shell, and captures what it writes.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::testing {

struct ProcessResult {
  int exitStatus = -1; // exit code, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct ProcessOptions {
  std::string workingDir;                    // empty: the test's own
  std::map<std::string, std::string> setEnv; // added to or replacing the inherited environment
  std::vector<std::string> unsetEnv;
  std::string input;                 // written to standard input, then closed
  std::chrono::seconds timeout{300}; // the child is killed after this
};

// argv[0] is looked up on PATH when it holds no "/".
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The built kestrum executable.
std::string kestrumBinary();

} // namespace kestrum::testing

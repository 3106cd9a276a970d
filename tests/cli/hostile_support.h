// Helpers for the tests that drive the built program under hostile conditions: running the
// program as an unprivileged user, and reading a store.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "standin_process.h"
#include "store/manager.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum::testing {

inline const std::string kSampleTree =
    std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/pipeline/sample";

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The last part of a long output, for failure messages.
inline std::string tailOf(const std::string& text, size_t n = 3000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

inline size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

inline Result<store::ProjectStore> loadStore(const std::string& path) {
  auto m = store::Manager::NewManager(path);
  if (!m) return m.error();
  return m->Load();
}

// Options for a run of the program in `dir`: no API key or model from the environment, and
// no linters (they have nothing to do with these tests and would reach for the network).
inline ProcessOptions runOptions(const ScopedTempDir& dir, int timeoutSeconds = 120) {
  ProcessOptions options;
  options.workingDir = dir.path().string();
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  options.setEnv["PATH"] = "/nonexistent";
  options.timeout = std::chrono::seconds(timeoutSeconds);
  return options;
}

// argv that runs the program as it runs for an ordinary user: as the user "nobody" when the
// tests run as root, since root reads and writes whatever the modes say.
inline std::vector<std::string> unprivileged(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  argv.push_back(kestrumBinary());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Empty when the program can run unprivileged here, else why not.
inline std::string unprivilegedUnavailable() {
  if (::geteuid() != 0) return "";
  ProcessResult probe = runProcess(unprivileged({"version"}));
  return probe.exitStatus == 0 ? "" : "cannot drop to the user nobody: " + probe.err;
}


} // namespace kestrum::testing

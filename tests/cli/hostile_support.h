// Helpers for the tests that drive the built program under hostile conditions: running the
// program as an unprivileged user, and reading a store.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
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

inline size_t countMatches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  return static_cast<size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// The names in `dir` that start with `prefix` (a save's temporary files: "<store>.tmp-").
inline std::vector<std::string> namesStartingWith(const std::string& dir,
                                                  const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  return names;
}

// The program started in the background, its output in <dir>/<name>.out; SIGKILLed at
// destruction unless it ended.
class BackgroundProgram {
public:
  BackgroundProgram(const ScopedTempDir& dir, const std::string& name,
                    const std::vector<std::string>& args) {
    const std::string output = dir.file(name + ".out");
    const std::string cwd = dir.path().string();
    std::vector<std::string> argv{kestrumBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::setenv("PATH", "/nonexistent", 1);
      ::unsetenv("OPENAI_API_KEY");
      ::unsetenv("KESTRUM_MODEL_NAME");
      std::vector<char*> cargv;
      for (auto& a : argv)
        cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~BackgroundProgram() { kill(); }
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  // SIGKILL and reap; the exit status as ProcessResult gives it (128 + signal).
  int kill() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int status_ = -1;
};

inline Result<records::ProjectStore> loadStore(const std::string& path) {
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

// Running the built kestrum on the fixture tree and reading what it reports.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum::testing {

// A few Go and C files in three folders.
inline const std::string kFixtureTree =
    std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/realserver/tree";

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// The answer share the runs ask for unless told otherwise: the tiny model never ends an answer
// itself, and kestrum's "max_tokens" takes the place of the server's "-n 64" (a share of 2,048
// tokens, a quarter of 8,192, took a run ten minutes).
inline const std::string kAnswerTokens = "64";

// kestrum on the fixture tree with the store s.bin in `dir`, then `args`; without the model
// and key variables of the environment that runs the tests, and with answers of at most
// `answerTokens` tokens (KESTRUM_MAX_ANSWER_TOKENS; empty: the share of the context kestrum
// takes by default).
inline ProcessResult runKestrum(const ScopedTempDir& dir, const std::vector<std::string>& args,
                                const std::string& answerTokens = kAnswerTokens) {
  std::vector<std::string> argv{kestrumBinary(), "-r", kFixtureTree, "-db", "s.bin"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.workingDir = dir.path().string();
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME", "KESTRUM_CONTEXT_TOKENS"};
  if (answerTokens.empty()) {
    options.unsetEnv.push_back("KESTRUM_MAX_ANSWER_TOKENS");
  } else {
    options.setEnv["KESTRUM_MAX_ANSWER_TOKENS"] = answerTokens;
  }
  options.timeout = std::chrono::seconds(800);
  return runProcess(argv, options);
}

// kestrum as runKestrum runs it (answers of kAnswerTokens), in the background, its output in
// <dir>/<name>.out and <dir>/<name>.err, readable while it runs. Killed at destruction if still
// running.
class BackgroundKestrum {
public:
  BackgroundKestrum(const ScopedTempDir& dir, const std::string& name,
                    const std::vector<std::string>& args)
      : out_(dir.file(name + ".out")), err_(dir.file(name + ".err")) {
    std::vector<std::string> argv{kestrumBinary(), "-r", kFixtureTree, "-db", "s.bin"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string workingDir = dir.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::chdir(workingDir.c_str()) != 0) ::_exit(127);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (const char* name : {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME", "KESTRUM_CONTEXT_TOKENS"})
        ::unsetenv(name);
      ::setenv("KESTRUM_MAX_ANSWER_TOKENS", kAnswerTokens.c_str(), 1);
      std::vector<char*> list;
      for (auto& a : argv)
        list.push_back(a.data());
      list.push_back(nullptr);
      ::execv(list[0], list.data());
      ::_exit(127);
    }
  }
  ~BackgroundKestrum() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BackgroundKestrum(const BackgroundKestrum&) = delete;
  BackgroundKestrum& operator=(const BackgroundKestrum&) = delete;

  // What it has written to standard error so far.
  std::string err() const { return readFile(err_); }
  // Whether it is still running.
  bool running() {
    if (pid_ <= 0 || reaped_) return false;
    reaped_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return !reaped_;
  }

  // Waits for it to end (a hang is left to the test's own time limit).
  ProcessResult wait() {
    ProcessResult r;
    if (pid_ > 0 && !reaped_) reaped_ = ::waitpid(pid_, &status_, 0) == pid_;
    if (reaped_) r.exitStatus = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    r.out = readFile(out_);
    r.err = readFile(err_);
    return r;
  }

private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The numbers of one part of the "Run outcome:" line, "phase N" or "store"; a value that is
// not a number is -1.
inline std::map<std::string, long> outcome(const std::string& out, const std::string& part) {
  std::map<std::string, long> fields;
  const size_t line = out.find("Run outcome:");
  if (line == std::string::npos) return fields;
  const std::string text = out.substr(line, out.find('\n', line) - line) + ";";
  const size_t at = text.find(" " + part + " ");
  if (at == std::string::npos) return fields;
  const size_t from = at + part.size() + 2;
  std::istringstream words(text.substr(from, text.find(';', from) - from));
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    long n = -1;
    const char* end = word.data() + word.size();
    if (std::from_chars(word.data() + eq + 1, end, n).ptr != end) n = -1;
    fields[word.substr(0, eq)] = n;
  }
  return fields;
}

} // namespace kestrum::testing

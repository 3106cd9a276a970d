// The built program as a child that a test signals while it runs: started with its output in a
// file the test reads as it goes, waited for with a generous bound.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::testing {

// Starts argv with stdout and stderr appended to `outputFile`, without the model environment.
inline pid_t spawnLogged(const std::vector<std::string>& args, const std::string& cwd,
                         const std::string& outputFile) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("KESTRUM_MODEL_NAME");
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits (up to a generous bound) until `done` holds; false if it never did.
template <typename Condition> bool eventually(Condition done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits for pid, the test's own child, with a generous bound; kills it when it does not end.
inline int waitStatus(pid_t pid) {
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end after the signal";
  }
  return status;
}

} // namespace kestrum::testing

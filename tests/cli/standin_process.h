// The stand-in chat server (kestrum-standin) as a child process of a test.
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

#include "support/temp_dir.h"

namespace kestrum::testing {

// The stand-in on a free loopback port, its output in <dir>/<name>.out, stopped at
// destruction. `running()` is false when it did not start.
class StandinProcess {
public:
  StandinProcess(const ScopedTempDir& dir, const std::string& name,
                 const std::vector<std::string>& extra) {
    const std::string portFile = dir.file(name + ".port");
    // A file left by an earlier stand-in of the same name would give its (closed) port.
    ::unlink(portFile.c_str());
    std::vector<std::string> args{std::string(KESTRUM_BINARY_DIR) +
                                      "/tools/standin/kestrum-standin",
                                  "--port", "0", "--port-file", portFile};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string output = dir.file(name + ".out");
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < 600 && port_.empty(); ++i) {
      std::ifstream in(portFile);
      std::getline(in, port_);
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~StandinProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  bool running() const { return !port_.empty(); }
  std::string url() const { return "http://127.0.0.1:" + port_ + "/v1"; }

private:
  pid_t pid_ = -1;
  std::string port_;
};

} // namespace kestrum::testing

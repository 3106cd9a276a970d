// A real llama.cpp server (built by scripts/llama_server.sh) serving the tiny test model, as a
// child process of a test, on a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace kestrum::testing {

struct HttpReply {
  int status = 0; // 0: no reply
  std::string body;
};

// One GET on a fresh connection to 127.0.0.1:port.
inline HttpReply httpGet(int port, const std::string& path) {
  HttpReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return reply;
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string raw;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t space = raw.find(' ');
  const size_t bodyAt = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || space == std::string::npos || bodyAt == std::string::npos)
    return reply;
  reply.status = std::atoi(raw.c_str() + space + 1);
  reply.body = raw.substr(bodyAt + 4);
  return reply;
}

// A loopback port that nothing listened on a moment ago.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// How a LlamaServer starts besides its options.
struct LlamaServerStart {
  // "NAME=value" entries added to the server's environment.
  std::vector<std::string> env;
  // Whether the constructor waits for the model to be loaded (/health answers 200) or only
  // for the server to answer at all (200, or 503 while it loads its model).
  bool waitForModel = true;
};

// llama-server with the tiny model and `extra` options, its output in <dir>/<name>.log,
// killed at destruction. The model never ends an answer itself: "-n 64" caps those of
// requests that set no "max_tokens" (kestrum sends its answer share, see runKestrum).
class LlamaServer {
public:
  LlamaServer(const ScopedTempDir& dir, const std::string& name,
              const std::vector<std::string>& extra, LlamaServerStart how = {})
      : log_(dir.file(name + ".log")), how_(std::move(how)) {
    // Another process may take the port between freePort() and the server's bind.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      start(extra);
      ready_ = waitUntilReady();
      if (!ready_) stop(SIGKILL);
    }
  }
  ~LlamaServer() { stop(SIGKILL); }
  LlamaServer(const LlamaServer&) = delete;
  LlamaServer& operator=(const LlamaServer&) = delete;

  // Whether it answered /health with 200 (with 200 or 503 when not waiting for the model).
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string log() const { return readFile(log_); }
  void kill() { stop(SIGKILL); }

  // One thread: with two on a two-core machine shared with the rest of the suite, a token took
  // thirty times as long. The answers go back as generated, unparsed by any chat format.
  static std::vector<std::string> baseArgs() {
    return {KESTRUM_LLAMA_SERVER,
            "-m",
            KESTRUM_TINY_MODEL,
            "--host",
            "127.0.0.1",
            "-t",
            "1",
            "-tb",
            "1",
            "-n",
            "64",
            "--no-webui",
            "--no-jinja",
            "--reasoning-format",
            "none"};
  }

private:
  void start(const std::vector<std::string>& extra) {
    port_ = freePort();
    std::vector<std::string> args = baseArgs();
    args.insert(args.end(), {"--port", std::to_string(port_)});
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      for (auto& entry : how_.env)
        ::putenv(entry.data());
      std::vector<char*> argv;
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  // Polls /health until the model is loaded (200), or the server answers at all when not
  // waiting for the model, or the server has gone; a server that hangs while loading is left to
  // the test's own time limit, at any machine speed.
  bool waitUntilReady() {
    for (;;) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      const int status = httpGet(port_, "/health").status;
      if (status == 200 || (status == 503 && !how_.waitForModel)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string log_;
  LlamaServerStart how_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
};

} // namespace kestrum::testing

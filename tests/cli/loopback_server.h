// A one-route HTTP server on a loopback port chosen at run time: answers every request with
// a fixed body (or, when told to, never answers) and records the requests it got.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::testing {

// The constructor starts serve() on its own thread; requests() copies requests_ under mu_ while
// that thread appends to it.
class LoopbackServer {
public:
  // hang: accept connections but never answer.
  explicit LoopbackServer(std::string body, bool hang = false)
      : body_(std::move(body)), hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays zero from the value-initialisation, so the kernel picks a free port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // getsockname reads back the port the kernel picked, which url() then reports.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // serve() wakes from poll at least every 50 ms, so it sees stop_ and join returns.
    stop_ = true;
    thread_.join();
    // Only serve() touches held_, and it has finished after join, so the held connections are
    // closed here.
    for (int c : held_)
      ::close(c);
    ::close(fd_);
  }

  std::string url(const std::string& suffix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + suffix;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string request = readRequest(c);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      if (hang_) {
        // The connection stays open until destruction, so the client waits for a reply that never
        // comes.
        held_.push_back(c);
        continue;
      }
      // Content-Length is the byte size of body_; for example, a body of {} gives 2.
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  static std::string readRequest(int c) {
    std::string data;
    char buf[1024];
    // Reading stops at the blank line that ends the headers, at end of stream, or after 2 s
    // without data.
    while (data.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    return data;
  }

  std::string body_;
  bool hang_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

} // namespace kestrum::testing

// A loopback HTTP server whose replies are written by the test, byte by byte: for servers that
// misbehave (never answer, send a body without end, echo what they were sent). Each connection
// gets its own thread; requests on one connection are read one after another.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::testing {

class RawHttpServer {
public:
  // Writes the reply to one request on `fd`; returns false to close the connection.
  // `stopping` turns true when the server shuts down; endless replies must watch it.
  using Replier =
      std::function<bool(int fd, const std::string& request, const std::atomic<bool>& stopping)>;

  explicit RawHttpServer(Replier replier) : replier_(std::move(replier)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawHttpServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int c : connections_)
        ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_)
      t.join();
    for (int c : connections_)
      ::close(c);
    ::close(fd_);
  }
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Sends all of `data`; false once the peer has gone or the server stops.
  static bool sendAll(int fd, const std::string& data, const std::atomic<bool>& stopping) {
    size_t done = 0;
    while (done < data.size() && !stopping) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return done == data.size();
  }

private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      connections_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string pending;
    while (!stopping_) {
      std::string request;
      if (!readRequest(c, pending, request)) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      if (!replier_(c, request, stopping_)) {
        ::shutdown(c, SHUT_RDWR);
        return;
      }
    }
  }
  // One request (headers and a Content-Length body) from `pending` and the socket.
  bool readRequest(int c, std::string& pending, std::string& request) {
    char buf[65536];
    while (!stopping_) {
      const size_t head = pending.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        const size_t at = pending.find("Content-Length: ");
        if (at != std::string::npos && at < head) {
          length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
        }
        const size_t total = head + 4 + length;
        if (pending.size() >= total) {
          request = pending.substr(0, total);
          pending.erase(0, total);
          return true;
        }
      }
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    return false;
  }

  Replier replier_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

} // namespace kestrum::testing

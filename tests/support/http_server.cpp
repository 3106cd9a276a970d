/*
 * Runs a loopback HTTP/1.1 server on its own threads: the constructor binds a port and starts
 * acceptLoop, which hands each accepted socket to a serve thread. serve cuts the byte stream into
 * requests with readRequest, records each under mu_, then lets the Replier write the answer. The
 * shared stopping_ flag ends every loop, and each socket wait polls for at most 100 ms so the flag
 * is seen soon after it is set.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace kestrum::testing {
namespace {

// Takes the text between the first and second space. For "GET /a HTTP/1.1", from is 3 and to is 6,
// so substr(4, 2) gives "/a". A line with no space gives "", and a line with one space gives
// everything after it.
std::string pathOf(const std::string& request) {
  const size_t from = request.find(' ');
  if (from == std::string::npos) return "";
  const size_t to = request.find(' ', from + 1);
  return request.substr(from + 1, to == std::string::npos ? std::string::npos : to - from - 1);
}

} // namespace

HttpServer::HttpServer(Replier replier) : replier_(std::move(replier)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Port 0 was bound, so the kernel chose the port and getsockname reports it.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::HttpServer(Answer answer)
    : HttpServer([this, answer = std::move(answer)](int fd, const std::string& request,
                                                    const std::atomic<bool>& stopping) {
        // answered_ is atomic, so requests on different connections each get a distinct n, counted
        // in the order they reach this line.
        const Reply r = answer(pathOf(request), answered_++);
        return sendAll(fd, reply(r.status, r.body), stopping);
      }) {}

HttpServer::~HttpServer() {
  // Joining the acceptor first means no connection or worker can be added after this point.
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting the sockets down makes blocked polls and reads in the workers return, so the joins
    // below finish.
    for (int c : connections_)
      ::shutdown(c, SHUT_RDWR);
  }
  for (auto& t : workers_)
    t.join();
  for (int c : connections_)
    ::close(c);
  ::close(fd_);
}

HttpServer::Replier HttpServer::always(std::string body) {
  return [body = std::move(body)](int fd, const std::string&, const std::atomic<bool>& stopping) {
    return sendAll(fd, reply(200, body), stopping);
  };
}

HttpServer::Replier HttpServer::silent() {
  return [](int, const std::string&, const std::atomic<bool>& stopping) {
    while (!stopping)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  };
}

std::string HttpServer::url(std::string_view suffix) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(suffix);
}

std::vector<std::string> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> HttpServer::paths() const {
  std::vector<std::string> out;
  for (const std::string& request : requests())
    out.push_back(pathOf(request));
  return out;
}

std::string HttpServer::reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

bool HttpServer::sendAll(int fd, const std::string& data, const std::atomic<bool>& stopping) {
  size_t done = 0;
  while (done < data.size() && !stopping) {
    pollfd p{fd, POLLOUT, 0};
    // A stop in the middle of a send leaves done short of the size, so the result is false.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == data.size();
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.push_back(c);
    workers_.emplace_back([this, c] { serve(c); });
  }
}

void HttpServer::serve(int c) {
  // pending outlives each readRequest call, so bytes of a request that arrived together with the
  // previous one are kept.
  std::string pending;
  while (!stopping_) {
    std::string request;
    if (!readRequest(c, pending, request)) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    // The socket is shut down but stays in connections_, and the destructor closes it.
    if (!replier_(c, request, stopping_)) {
      ::shutdown(c, SHUT_RDWR);
      return;
    }
  }
}

bool HttpServer::readRequest(int c, std::string& pending, std::string& request) {
  char buf[65536];
  while (!stopping_) {
    const size_t head = pending.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t length = 0;
      // The header counts only when spelled exactly this way and placed before the blank line;
      // otherwise the body is taken as empty. 16 is the length of "Content-Length: ".
      const size_t at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < head) {
        length = std::strtoul(pending.c_str() + at + 16, nullptr, 10);
      }
      // A blank line found at 40 with Content-Length 5 gives a total of 49, so 49 bytes become one
      // request and the rest stays pending.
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

} // namespace kestrum::testing

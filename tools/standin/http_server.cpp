/*
 * Runs a loopback HTTP/1.1 server. start binds the socket and launches acceptLoop, which polls the
 * listener, gives each new socket its own thread running serve, and joins finished ones in
 * reapFinished. Each connection thread reads requests from a buffer kept across keep-alive
 * requests. It passes each request through respond to the handler and writes either a formatted
 * reply or the handler's raw bytes. The connection list, its mutex and the stopping flag with its
 * condition variable are shared between these threads and stop. stop shuts every socket down and
 * joins every thread.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include <fmt/format.h>

namespace kestrum::standin {

namespace {

// Limits: a request head may grow to 1 MiB while waiting for its blank line, and a body may be up
// to 512 MiB.
constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxBody = size_t{512} << 20;

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a peer that has closed into an error return instead of
    // SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into buf; false on end of stream or error.
bool readMore(int fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed; a negative result other than EINTR is an error. Both end
    // reading.
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

bool parseHead(std::string_view head, HttpRequest& req) {
  const size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  // The request line is split at its first and last spaces, so "GET /a HTTP/1.1" gives method
  // "GET", target "/a" and version "HTTP/1.1". A line with one space or none is rejected.
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view h = head.substr(pos, end - pos);
    const size_t colon = h.find(':');
    // Every header line needs a colon. Values are trimmed, names are kept as sent.
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(trim(h.substr(colon + 1))));
    pos = end + 2;
  }
  return true;
}

enum class ReadOutcome { kOk, kClosed, kBad };

// Reads one request from fd; `buf` carries bytes that arrived beyond the previous request.
ReadOutcome readRequest(int fd, std::string& buf, HttpRequest& req) {
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    // The size check runs before each read, so a head without a blank line is refused once the
    // buffer passes 1 MiB.
    if (buf.size() > kMaxHead) return ReadOutcome::kBad;
    if (!readMore(fd, buf)) return ReadOutcome::kClosed;
  }
  if (!parseHead(std::string_view(buf).substr(0, headEnd), req)) return ReadOutcome::kBad;
  // Only bodies with a Content-Length are read, so any Transfer-Encoding is refused rather than
  // misread.
  if (req.header("Transfer-Encoding") != nullptr) return ReadOutcome::kBad;
  size_t length = 0;
  if (const std::string* cl = req.header("Content-Length")) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(cl->c_str(), &end, 10);
    // Content-Length must be all decimal digits with nothing after them, and at most kMaxBody.
    if (cl->empty() || *end != '\0' || v > kMaxBody) return ReadOutcome::kBad;
    length = static_cast<size_t>(v);
  }
  // Example: a head ending at offset 100 with Content-Length 20 needs 124 bytes. Any bytes after
  // those stay in buf for the next request on this connection.
  const size_t total = headEnd + 4 + length;
  while (buf.size() < total) {
    if (!readMore(fd, buf)) return ReadOutcome::kClosed;
  }
  req.raw = buf.substr(0, total);
  req.body = buf.substr(headEnd + 4, length);
  buf.erase(0, total);
  return ReadOutcome::kOk;
}

bool wantsClose(const HttpRequest& req) {
  const std::string* c = req.header("Connection");
  // HTTP/1.0 closes unless the client asks for keep-alive; later versions stay open unless it asks
  // for close.
  if (req.version == "HTTP/1.0") return c == nullptr || !equalsNoCase(*c, "keep-alive");
  return c != nullptr && equalsNoCase(*c, "close");
}

const char* reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 404:
    return "Not Found";
  case 413:
    return "Payload Too Large";
  case 429:
    return "Too Many Requests";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 503:
    return "Service Unavailable";
  default:
    // Statuses outside the table still get a reason phrase, so the status line stays well formed.
    return "Status";
  }
}

} // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsNoCase(k, name)) return &v;
  }
  return nullptr;
}

std::string formatResponse(const HttpResponse& r, bool close) {
  // Always writes a Content-Length, so the client can find the end of the body on a connection
  // that stays open.
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}",
                     r.status, reason(r.status), r.contentType, r.body.size(),
                     close ? "Connection: close\r\n" : "", r.body);
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {}

HttpServer::~HttpServer() { stop(); }

Result<int> HttpServer::start(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return Error(fmt::format("socket: {}", std::strerror(errno)));
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 512) != 0) {
    const int err = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    return Error(fmt::format("listen on 127.0.0.1:{}: {}", port, std::strerror(err)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the kernel picks the port, and getsockname reads back the one actually bound.
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return port_;
}

void HttpServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the loop takes to notice stop() and sets how often
    // finished connections are reaped.
    const int ready = ::poll(&p, 1, 50);
    reapFinished();
    if (ready <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted as soon as accepted, even if the connection is then closed because of stopping or a
    // thread failure.
    ++connections_;
    // The lock makes adding a connection atomic with respect to stop()'s takeover of the list, so
    // no connection escapes the shutdown.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    // std::list keeps c at a fixed address while other entries are added or erased, so the thread
    // can hold a pointer to it.
    Connection& c = conns_.emplace_back();
    c.fd = fd;
    try {
      c.thread = std::thread([this, &c] { serve(&c); });
    } catch (const std::system_error&) {
      // No thread to be had for now: this connection is refused, the next one may get one.
      ::close(fd);
      conns_.pop_back();
    }
  }
}

// A handler that fails answers 500 and the connection goes on: nothing a request does may end
// its thread (an exception leaving a thread ends the process).
HttpResponse HttpServer::respond(const HttpRequest& req) {
  try {
    return handler_(req);
  } catch (const std::exception& e) {
    return makeResponse(500, std::string(e.what()) + "\n", "text/plain");
  } catch (...) {
    return makeResponse(500, "the handler failed\n", "text/plain");
  }
}

void HttpServer::serve(Connection* c) {
  try {
    serveRequests(c->fd);
  } catch (...) {
    // Out of memory for a request: this connection ends, the server goes on.
  }
  // The descriptor stays open until the thread is joined, so its number is not reused
  // while stop() may still shut it down.
  ::shutdown(c->fd, SHUT_RDWR);
  // Set last, so reapFinished only joins threads that are about to return.
  c->done = true;
}

void HttpServer::serveRequests(int fd) {
  // buf lives for the whole connection and carries pipelined bytes from one request to the next.
  std::string buf;
  for (;;) {
    HttpRequest req;
    const ReadOutcome got = readRequest(fd, buf, req);
    if (got == ReadOutcome::kClosed) break;
    if (got == ReadOutcome::kBad) {
      // A malformed request gets a 400 with Connection: close, and the connection ends.
      sendAll(fd, formatResponse(makeResponse(400, "bad request\n", "text/plain"), true));
      break;
    }
    HttpResponse resp = respond(req);
    const bool close = wantsClose(req) || resp.then == HttpResponse::Then::Close;
    // Raw bytes are sent verbatim. close then only decides whether the loop ends, not what was
    // written.
    const std::string bytes = resp.raw ? *resp.raw : formatResponse(resp, close);
    if (!sendAll(fd, bytes)) break;
    if (resp.then == HttpResponse::Then::Hang) {
      std::unique_lock<std::mutex> lock(mu_);
      // The wait releases mu_, so other threads and stop() can take it. stop() sets stopping_ and
      // notifies under the same lock.
      stopped_.wait(lock, [this] { return stopping_.load(); });
      break;
    }
    if (close) break;
  }
}

void HttpServer::reapFinished() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done.load()) {
      it->thread.join();
      ::close(it->fd);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

bool HttpServer::waitStopped(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return stopped_.wait_for(lock, timeout, [this] { return stopping_.load(); });
}

void HttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call, once the listening socket is closed, returns at once.
    if (stopping_.exchange(true) && listenFd_ < 0) return;
    // Wakes connections in Hang and callers of waitStopped.
    stopped_.notify_all();
  }
  // The accept thread is joined before its socket is closed, so it never polls a closed
  // descriptor.
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
  std::list<Connection> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moving the list out under the lock means reapFinished can no longer join these threads at
    // the same time.
    conns.splice(conns.end(), conns_);
  }
  // Every socket is shut down before any join, so each thread blocked in recv or send wakes and
  // can return.
  for (Connection& c : conns)
    ::shutdown(c.fd, SHUT_RDWR);
  for (Connection& c : conns) {
    c.thread.join();
    ::close(c.fd);
  }
}

} // namespace kestrum::standin

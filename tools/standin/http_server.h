// A small HTTP/1.1 server on the loopback interface, one thread per connection, with
// keep-alive. It serves the chat-completion stand-in and the client's tests, which need to
// control the exact reply bytes (a body cut short, a reply that never comes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kestrum::standin {

struct HttpRequest {
  std::string method;
  std::string target;                                       // "/v1/chat/completions"
  std::string version;                                      // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers; // in arrival order
  std::string body;
  std::string raw; // the exact bytes of the request, head and body

  // The value of the first header with this name (compared without case), or nullptr.
  const std::string* header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  // When set, exactly these bytes are written instead of a reply built from the fields above.
  std::optional<std::string> raw;
  // What the connection does after the reply is written.
  enum class Then { KeepAlive, Close, Hang } then = Then::KeepAlive;
};

inline HttpResponse makeResponse(int status, std::string body,
                                 std::string contentType = "application/json") {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

using Handler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
public:
  explicit HttpServer(Handler handler);
  ~HttpServer(); // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port) and serves in the background.
  // Returns the port.
  Result<int> start(int port);
  // Closes the listening socket and every connection (also those that hang) and waits for
  // the connection threads.
  void stop();

  int port() const { return port_; }
  int64_t connectionsAccepted() const { return connections_.load(); }
  // Whether stop() has been called; handlers that wait poll or block on waitStopped().
  bool stopping() const { return stopping_.load(); }
  // Blocks until stop() is called or the timeout passes; true when stopped.
  bool waitStopped(std::chrono::milliseconds timeout);

private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void acceptLoop();
  void serve(Connection* c);
  void serveRequests(int fd);
  HttpResponse respond(const HttpRequest& req);
  void reapFinished();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> connections_{0};
  std::mutex mu_;
  std::condition_variable stopped_;
  std::list<Connection> conns_;
};

// "HTTP/1.1 200 OK\r\n..." with Content-Type, Content-Length and the body.
std::string formatResponse(const HttpResponse& r, bool close);

} // namespace kestrum::standin

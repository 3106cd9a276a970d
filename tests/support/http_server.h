// The tests' one HTTP server: it listens on a loopback port chosen at run time, records every
// request it reads and answers as the test scripts it. A reply is written byte by byte by a
// Replier (for servers that misbehave: never answer, send a body without end, echo what they
// were sent), or made from a status and a body per path (Answer). Each connection gets its own
// thread; requests on one connection are read one after another (headers and a Content-Length
// body).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrum::testing {

class HttpServer {
public:
  // Writes the reply to one request on `fd`; returns false to close the connection.
  // `stopping` turns true when the server shuts down; endless replies must watch it.
  using Replier =
      std::function<bool(int fd, const std::string& request, const std::atomic<bool>& stopping)>;

  struct Reply {
    int status = 200;
    std::string body;
  };
  // The reply to a request for `path` ("/slots"), the n-th request the server got (from 0).
  using Answer = std::function<Reply(const std::string& path, int n)>;

  explicit HttpServer(Replier replier);
  // Answers each request with a JSON reply made from what `answer` gives.
  explicit HttpServer(Answer answer);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Answers every request with 200 and `body`.
  static Replier always(std::string body);
  // Reads every request and never answers it.
  static Replier silent();

  // The server's base URL with `suffix` ("http://127.0.0.1:PORT/v1" by default).
  std::string url(std::string_view suffix = "/v1") const;
  // Every request read so far, whole, in the order read.
  std::vector<std::string> requests() const;
  // The path of each request read so far ("GET /slots HTTP/1.1" gives "/slots").
  std::vector<std::string> paths() const;

  // "HTTP/1.1 <status> X" with a JSON content type and the body's length.
  static std::string reply(int status, const std::string& body);
  // Sends all of `data`; false once the peer has gone or the server stops.
  static bool sendAll(int fd, const std::string& data, const std::atomic<bool>& stopping);

private:
  void acceptLoop();
  void serve(int c);
  bool readRequest(int c, std::string& pending, std::string& request);

  Replier replier_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> answered_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

} // namespace kestrum::testing

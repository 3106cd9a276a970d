// A small HTTP/1.1 client over libcurl for the chat-completion exchanges and the slot probe.
// Connections are kept alive and reused between requests; any number of requests may run at
// once. Proxy settings of the environment are ignored: the endpoints are reached directly.
// Segments are sent at once (TCP_NODELAY) and acknowledged at once (TCP_QUICKACK, set again
// for every exchange, and when a reply's head has come): a server that writes a reply's head
// and body apart without TCP_NODELAY would otherwise hold the body back until the delayed
// acknowledgement of the head, some 40 ms, on every exchange over a kept-alive connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrum::llm {

// A chat reply is a few kilobytes, a long answer with its reasoning a few hundred; 16 MiB
// leaves room for far more while a run holding one reply per slot stays small.
inline constexpr size_t kDefaultMaxReplyBytes = size_t{16} << 20;

// KESTRUM_MAX_REPLY_BYTES when it is a positive decimal number of bytes, else
// kDefaultMaxReplyBytes.
size_t maxReplyBytesFromEnv();

struct HttpClientOptions {
  // Bounds each whole exchange; zero or negative means no limit.
  std::chrono::milliseconds timeout{0};
  // A reply body larger than this is not read to the end; the exchange fails. The memory a
  // body takes never exceeds it.
  size_t maxReplyBytes = kDefaultMaxReplyBytes;
  // Connections kept open for reuse at most (0: one for each request that ran at once); one
  // more that finishes is closed. A server serves each open connection with a thread of its
  // own, so a client that runs more requests at once than the server has slots keeps no more
  // than the slots.
  size_t maxIdleConnections = 0;
};

struct HttpReply {
  long status = 0;
  std::string body;
  // From sending until the reply headers had arrived.
  std::chrono::nanoseconds headerTime{0};
  // Set when the headers arrived but the body could not be read whole (connection closed,
  // time limit, size limit); body then holds what did arrive.
  std::optional<Error> bodyError;
};

// Whether url can be sent at all (an absolute http or https URL that parses); the error names
// what is wrong with it.
Status checkUrl(const std::string& url);

class HttpClient {
public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body to url with exactly the given header lines ("Name: value") besides Host and
  // Content-Length. Fails when the request cannot be sent or no reply headers arrive: a
  // connection-level failure (refused, unreachable, TLS failure, no reply headers within
  // the time limit); any reply, whatever its status, is a success.
  Result<HttpReply> post(const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body);
  // GETs url with exactly the given header lines besides Host; fails as post does.
  Result<HttpReply> get(const std::string& url, const std::vector<std::string>& headers);

  // Closes the connections kept for reuse, giving their descriptors back; later requests
  // open new ones. Safe while requests run (theirs stay open).
  void closeIdle();

  // Connections opened so far (a measure of reuse).
  int64_t connectionsOpened() const { return connectionsOpened_.load(); }

private:
  struct Handle;
  // A GET when body is null.
  Result<HttpReply> exchange(const std::string& url, const std::vector<std::string>& headers,
                             const std::string* body);
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> handle);

  HttpClientOptions options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
  std::atomic<int64_t> connectionsOpened_{0};
};

} // namespace kestrum::llm

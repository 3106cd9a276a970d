#include "llm/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/quote.h"

namespace kestrum::llm {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

// Acknowledges what the socket received at once, and what it receives next, rather than after
// the delayed-acknowledgement timer. Linux leaves this mode again by itself (when data goes out
// soon after data came in, as on a kept-alive connection), so it is set for every exchange.
void quickAck(curl_socket_t fd) {
#ifdef TCP_QUICKACK
  if (fd == CURL_SOCKET_BAD) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#endif
}

// The one connection a handle keeps (CURLOPT_MAXCONNECTS 1): its socket, known from its
// opening to its closing. libcurl does not tell the socket of a reused connection during a
// transfer.
struct Connection {
  curl_socket_t fd = CURL_SOCKET_BAD;
};

// Every new connection's socket: no delay in sending (libcurl's default too) or in
// acknowledging.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    quickAck(fd);
    static_cast<Connection*>(user)->fd = fd;
  }
  return CURL_SOCKOPT_OK;
}

int onClose(void* user, curl_socket_t fd) {
  auto* c = static_cast<Connection*>(user);
  if (c->fd == fd) c->fd = CURL_SOCKET_BAD;
  return ::close(fd);
}

// What one exchange collects while libcurl runs it.
struct Transfer {
  CURL* easy = nullptr;
  size_t limit = 0;
  std::string body;
  bool tooLarge = false;
  bool headersDone = false;
  bool lengthReserved = false;
  const Connection* connection = nullptr;
  bool acked = false; // the reply's head acknowledged at once
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point headersAt;
};

// The body's buffer grows as std::string's would, doubling, but never past the limit: left to
// itself the string doubles beyond it, so a body near the limit held a buffer of up to twice
// the limit beside the one it was copied from. A stated length is reserved at once, so a body
// of known size is written in place without copies.
void makeRoom(Transfer& t, size_t needed) {
  if (needed <= t.body.capacity()) return;
  size_t want = std::max(needed, 2 * t.body.capacity());
  if (!t.lengthReserved) {
    t.lengthReserved = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0)
      want = std::max(want, static_cast<size_t>(length));
  }
  // A fresh string, since reserve on a full one rounds up to twice its capacity, limit or no.
  std::string bigger;
  bigger.reserve(std::min(want, t.limit));
  bigger.append(t.body);
  t.body.swap(bigger);
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > t->limit) {
    t->tooLarge = true;
    return 0; // makes libcurl stop the transfer with CURLE_WRITE_ERROR
  }
  makeRoom(*t, t->body.size() + n);
  t->body.append(data, n);
  return n;
}

// Header lines arrive one by one; the empty line ends a header block. Interim (1xx) blocks
// do not count as the reply's headers.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // The head has arrived and its acknowledgement may be waiting for the timer, while the
  // server waits for it to send the body: it goes out now.
  if (!t->acked) {
    t->acked = true;
    quickAck(t->connection->fd);
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !t->headersDone) {
      t->headersDone = true;
      t->headersAt = std::chrono::steady_clock::now();
    }
  }
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

} // namespace

struct HttpClient::Handle {
  CURL* easy = nullptr;
  Connection connection;
  Handle() : easy(curl_easy_init()) {
    if (easy == nullptr) std::abort();
  }
  ~Handle() { curl_easy_cleanup(easy); }
};

size_t maxReplyBytesFromEnv() {
  const char* v = std::getenv("KESTRUM_MAX_REPLY_BYTES");
  if (v == nullptr || *v < '0' || *v > '9') return kDefaultMaxReplyBytes;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0 || errno == ERANGE) return kDefaultMaxReplyBytes;
  return static_cast<size_t>(n);
}

Status checkUrl(const std::string& url) {
  initCurlOnce();
  CURLU* u = curl_url();
  if (u == nullptr) std::abort();
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK)
    return Error(fmt::format("parse {}: {}", base::goQuote(url), curl_url_strerror(rc)));
  return {};
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) { initCurlOnce(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  return std::make_unique<Handle>();
}

void HttpClient::closeIdle() {
  std::vector<std::unique_ptr<Handle>> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing.swap(idle_);
  }
}

void HttpClient::release(std::unique_ptr<Handle> handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (options_.maxIdleConnections == 0 || idle_.size() < options_.maxIdleConnections) {
      idle_.push_back(std::move(handle));
      return;
    }
  }
  // Closed outside the lock: one more kept-alive connection than the server has slots for.
  handle.reset();
}

Result<HttpReply> HttpClient::post(const std::string& url, const std::vector<std::string>& headers,
                                   const std::string& body) {
  return exchange(url, headers, &body);
}

Result<HttpReply> HttpClient::get(const std::string& url, const std::vector<std::string>& headers) {
  return exchange(url, headers, nullptr);
}

Result<HttpReply> HttpClient::exchange(const std::string& url,
                                       const std::vector<std::string>& headers,
                                       const std::string* body) {
  auto handle = acquire();
  CURL* easy = handle->easy;
  // A kept-alive connection left the quick-acknowledgement mode after its last exchange.
  quickAck(handle->connection.fd);
  // Reset drops the previous request's options but keeps the handle's live connections.
  curl_easy_reset(easy);

  HeaderList list;
  for (const auto& h : headers)
    list.add(h);
  // libcurl would add these two on its own; the exchange carries only the headers given.
  list.add("Accept:");
  list.add("Expect:");

  Transfer t;
  t.easy = easy;
  t.connection = &handle->connection;
  t.limit = options_.maxReplyBytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (body != nullptr) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(options_.timeout.count() > 0 ? options_.timeout.count() : 0));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &handle->connection);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, onClose);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &handle->connection);
  // A handle serves one request at a time: one connection is all it needs to keep.
  curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);

  t.start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(easy);

  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  connectionsOpened_ += connects;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers to this call's buffers.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  release(std::move(handle));

  const std::string why = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(rc);
  if (rc != CURLE_OK && !t.headersDone) {
    return Error(
        fmt::format("{} {}: {}", body != nullptr ? "Post" : "Get", base::goQuote(url), why));
  }
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(t.body);
  reply.headerTime = t.headersAt - t.start;
  if (t.tooLarge) {
    reply.bodyError = Error(fmt::format("reply body larger than {} bytes", t.limit));
  } else if (rc != CURLE_OK) {
    reply.bodyError = Error(fmt::format("reading reply body: {}", why));
  }
  return reply;
}

} // namespace kestrum::llm

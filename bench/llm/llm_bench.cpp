// Requests per second through one chat-completion Client with a fixed number of requests in
// flight, against a running stand-in, compared with a minimal keep-alive HTTP client over
// plain sockets sending the same request (the stand-in's own ceiling).
//
//   llm_bench PORT [REQUESTS] [IN_FLIGHT]
//
// Prints key=value lines: rps, client CPU time per request and connections opened.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "llm/client.h"

namespace {

using Clock = std::chrono::steady_clock;

// The user message both runs send; main's probe turns it into the exact body the raw-socket run
// replays.
const char* kPrompt =
    "Write a one-paragraph description of the function Cache.Get.\n\nName: Cache.Get\n"
    "Kind: function\nLanguage: go\nSignature: func (c *Cache) Get(k string) int\n\nCode:\n```\n"
    "func (c *Cache) Get(k string) int {\n\treturn c.m[k]\n}\n```\n";

// User plus system time of the whole process, all threads together; runInFlight takes the
// difference around one run.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Opens a loopback connection and ends the process if it fails; TCP_NODELAY stops a small request
// write from waiting on Nagle's algorithm.
int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request and its whole reply over a kept connection; false on any failure.
bool exchange(int fd, const std::string& request, std::string& buf) {
  // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE; a
  // short send counts as failure.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  buf.clear();
  char chunk[65536];
  // Stays npos until the header block is complete, then holds the length of headers plus body.
  size_t need = std::string::npos;
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (need == std::string::npos) {
      const size_t head = buf.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      const size_t cl = buf.find("Content-Length: ");
      // Only Content-Length framing is read, and only inside the headers; a reply without it
      // fails.
      if (cl == std::string::npos || cl > head) return false;
      // 16 is the length of "Content-Length: ". A header block ending at offset 100 with
      // Content-Length: 250 gives need = 100 + 4 + 250 = 354 bytes.
      need = head + 4 + std::strtoull(buf.c_str() + cl + 16, nullptr, 10);
    }
    // Offset 9 is where the status code starts in "HTTP/1.1 200 OK".
    if (buf.size() >= need) return buf.compare(9, 3, "200") == 0;
  }
}

struct Figures {
  double seconds;
  double cpu;
  int64_t failures;
};

// Starts inFlight threads that take tickets from one shared counter, so each request runs once, on
// whichever thread takes it. Work gives each thread a state through start, runs one with it per
// ticket and ends with finish.
template <typename Work> Figures runInFlight(int inFlight, int requests, Work work) {
  std::atomic<int> next{0};
  std::atomic<int64_t> failures{0};
  const double cpu0 = cpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < inFlight; ++t) {
    threads.emplace_back([&, t] {
      auto state = work.start(t);
      // fetch_add returns the old value, so tickets 0 to requests-1 run and the first later draw
      // ends the thread.
      while (next.fetch_add(1) < requests) {
        if (!work.one(state)) ++failures;
      }
      work.finish(state);
    });
  }
  for (auto& th : threads)
    th.join();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpuSeconds() - cpu0,
          failures.load()};
}

struct RawWork {
  int port;
  std::string request;
  struct State {
    int fd;
    std::string buf;
  };
  // Each thread keeps one connection of its own for all its requests.
  State start(int) const { return {connectTo(port), {}}; }
  bool one(State& s) const { return exchange(s.fd, request, s.buf); }
  void finish(State& s) const { close(s.fd); }
};

struct ClientWork {
  const kestrum::llm::Client* client;
  struct State {};
  State start(int) const { return {}; }
  // Every thread calls the same Client, whose connections come from the HttpClient shared in main.
  bool one(State&) const {
    return client->ask({.system = "You are a code analysis assistant.", .user = kPrompt}).ok();
  }
  void finish(State&) const {}
};

// The per-request wall figure is total wall time over all requests, not one request's latency.
void report(const char* name, const Figures& f, int requests) {
  std::printf("%s rps=%.0f wall_us_per_req=%.1f cpu_us_per_req=%.1f failures=%lld\n", name,
              requests / f.seconds, f.seconds * 1e6 / requests, f.cpu * 1e6 / requests,
              static_cast<long long>(f.failures));
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: llm_bench PORT [REQUESTS] [IN_FLIGHT]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int requests = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int inFlight = argc > 3 ? std::atoi(argv[3]) : 8;

  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto http = std::make_shared<kestrum::llm::HttpClient>();
  kestrum::llm::Client client(base, "", http);
  client.Model = "bench";
  // The raw client sends the very body the Client sends.
  auto probe = client.ask({.system = "You are a code analysis assistant.", .user = kPrompt});
  if (!probe.ok()) {
    std::fprintf(stderr, "probe failed: %s\n", probe.error().message().c_str());
    return 1;
  }
  // The probe reply's RequestJSON is replayed, so both runs send the same bytes.
  const std::string body = probe->RequestJSON;
  const std::string request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;

  const Figures raw = runInFlight(inFlight, requests, RawWork{port, request});
  // Read after the raw run and the probe, so the printed count covers only the Client run.
  const int64_t before = http->connectionsOpened();
  const Figures viaClient = runInFlight(inFlight, requests, ClientWork{&client});
  std::printf("requests=%d in_flight=%d\n", requests, inFlight);
  report("raw_sockets", raw, requests);
  report("client", viaClient, requests);
  std::printf("client_connections_opened=%lld\n",
              static_cast<long long>(http->connectionsOpened() - before));
  // Extra wall time turned into extra latency per request: 0.5 s over 20000 requests with 8 in
  // flight gives 0.5e6 × 8 / 20000 = 200 us.
  std::printf("client_overhead_us_per_req=%.1f\n",
              (viaClient.seconds - raw.seconds) * 1e6 * inFlight / requests);
  // Exits 1 if either run had any failure.
  return viaClient.failures == 0 && raw.failures == 0 ? 0 : 1;
}

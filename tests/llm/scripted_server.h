// A loopback HTTP server for the client tests: it answers the n-th request with the n-th
// scripted reply (the last one repeats) and keeps every request's exact bytes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_server.h"
#include "llm/pooled_model.h"

namespace kestrum::llm::testing {

using standin::HttpRequest;
using standin::HttpResponse;

// A reply with the given status and body.
inline HttpResponse reply(int status, std::string body) {
  return standin::makeResponse(status, std::move(body));
}

// A 200 reply whose first message has this content (and reasoning when not empty).
inline HttpResponse answer(const std::string& content, const std::string& extra = "") {
  std::string body = R"({"choices":[{"message":{"role":"assistant","content":)" + content + "}}]";
  if (!extra.empty()) body += "," + extra;
  return reply(200, body + "}");
}

// Exactly these bytes, then the connection does `then`.
inline HttpResponse rawReply(std::string bytes,
                             HttpResponse::Then then = HttpResponse::Then::KeepAlive) {
  HttpResponse r;
  r.raw = std::move(bytes);
  r.then = then;
  return r;
}

class ScriptedServer {
public:
  explicit ScriptedServer(std::vector<HttpResponse> script, std::chrono::milliseconds delay = {})
      : script_(std::move(script)), delay_(delay),
        server_([this](const HttpRequest& r) { return next(r); }) {
    auto port = server_.start(0);
    EXPECT_TRUE(port.ok());
  }

  std::string baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1";
  }
  int port() const { return server_.port(); }
  int64_t connections() const { return server_.connectionsAccepted(); }
  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  size_t requestCount() const { return requests().size(); }
  void stop() { server_.stop(); }

private:
  HttpResponse next(const HttpRequest& r) {
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
      n = requests_.size() - 1;
    }
    if (delay_.count() > 0) server_.waitStopped(delay_);
    return script_.at(std::min(n, script_.size() - 1));
  }

  std::vector<HttpResponse> script_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  standin::HttpServer server_;
};

// Records the pauses that a PooledModel would take.
struct PauseRecorder {
  std::mutex mu;
  std::vector<int64_t> millis;
  SleepFunction fn() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu);
      millis.push_back(d.count());
    };
  }
};

// The pooled model of a pool of one endpoint at baseUrl, recording its pauses.
struct PooledEndpoint {
  PooledEndpoint(const std::string& baseUrl, PauseRecorder& pauses, const std::string& key = "",
                 HttpClientOptions http = {})
      : clients{std::make_shared<Client>(baseUrl, key, std::make_shared<HttpClient>(http))},
        pool(makePool(clients)), model(pool, {clients.begin(), clients.end()}, 0, pauses.fn()) {}
  Result<QueryResult> ask(std::string_view user, std::string_view system) const {
    return model.ask({.system = system, .user = user});
  }
  std::vector<std::shared_ptr<Client>> clients;
  std::shared_ptr<EndpointPool> pool;
  PooledModel model;
};

} // namespace kestrum::llm::testing

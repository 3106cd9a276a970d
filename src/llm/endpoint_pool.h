// The chat endpoints of one run as a pool: how many requests each takes at once (its slots)
// and which of them are still in use. An endpoint that fails at the connection level
// kDropAfterFailures times in a row is taken out for the rest of the run; requests it can no
// longer serve move to a free slot of another endpoint, ahead of requests not yet started.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrum::llm {

// Connection-level failures in a row (no reply at all: refused, unreachable, TLS failure, no
// reply headers within the time limit) after which an endpoint leaves the pool.
inline constexpr int kDropAfterFailures = 5;

// The error of a request that no endpoint is left to serve.
inline constexpr const char* kNoEndpointLeft = "no LLM endpoint left in the pool";

// A server's refusal of the run's credentials (401, 403): the endpoint that refused and the
// error ("status 401: ...", code kAuthentication).
struct CredentialsRefusal {
  std::string url;
  Error error;
};

class EndpointPool {
public:
  // The endpoints by their URLs (which the pool's log lines name), in order, one slot each
  // until setSlots. The pool knows them by index; what sends to them is the caller's.
  explicit EndpointPool(std::vector<std::string> urls, int failureLimit = kDropAfterFailures);
  EndpointPool(const EndpointPool&) = delete;
  EndpointPool& operator=(const EndpointPool&) = delete;

  size_t size() const { return urls_.size(); }
  const std::string& url(size_t i) const { return urls_.at(i); }

  // Slots per endpoint in order (a missing or non-positive value counts as 1).
  // REQUIRES: no slot taken.
  void setSlots(const std::vector<int64_t>& slots);
  int64_t slots(size_t i) const;

  // Waits for a free slot of endpoint i and takes it; requests moved from another endpoint
  // that could use i go first. False (nothing taken) when i is out of the pool.
  bool take(size_t i);
  // Waits for a free slot of any endpoint in the pool other than `avoid` and takes it;
  // nullopt (nothing taken) when no such endpoint is left.
  std::optional<size_t> takeOther(size_t avoid);
  // Gives back a slot taken by take or takeOther.
  void give(size_t i);

  // An exchange with endpoint i got no reply at all (why). After the limit in a row the
  // endpoint leaves the pool with one error line naming it.
  void connectionFailed(size_t i, const Error& why);
  // An exchange with endpoint i got a reply (whatever its status).
  void replied(size_t i);

  // Endpoint i refused the run's credentials (why: the exchange's error). The key is the same
  // for every endpoint and nothing can succeed without it: the pool closes (no endpoint is
  // live from now on, and waiting takers give up), with one error line naming the endpoint.
  // Only the first refusal is kept and logged.
  void credentialsRefused(size_t i, const Error& why);
  // The first refusal of the credentials, if there was one.
  std::optional<CredentialsRefusal> refusal() const;

  bool live(size_t i) const;
  size_t liveCount() const;
  // Whether an endpoint other than i is in the pool.
  bool otherLive(size_t i) const;

private:
  struct State {
    int64_t slots = 1;
    int64_t busy = 0;
    int failuresInARow = 0;
    bool live = true;
    // takeOther calls waiting now that avoid this endpoint.
    int waitersAvoiding = 0;
  };
  bool freeFor(size_t i) const;

  const std::vector<std::string> urls_;
  const int failureLimit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<State> state_;
  int waiters_ = 0; // takeOther calls waiting now
  std::optional<CredentialsRefusal> refusal_;
};

// One slot held for the length of an exchange.
class SlotLease {
public:
  SlotLease() = default;
  SlotLease(EndpointPool* pool, size_t endpoint) : pool_(pool), endpoint_(endpoint) {}
  SlotLease(SlotLease&& other) noexcept { *this = std::move(other); }
  SlotLease& operator=(SlotLease&& other) noexcept {
    if (this != &other) {
      reset();
      pool_ = other.pool_;
      endpoint_ = other.endpoint_;
      other.pool_ = nullptr;
    }
    return *this;
  }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;
  ~SlotLease() { reset(); }
  void reset() {
    if (pool_ != nullptr) pool_->give(endpoint_);
    pool_ = nullptr;
  }

private:
  EndpointPool* pool_ = nullptr;
  size_t endpoint_ = 0;
};

} // namespace kestrum::llm

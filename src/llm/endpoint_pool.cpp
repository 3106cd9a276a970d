/*
 * Keeps each endpoint's slots, busy count, failure streak and liveness under one mutex, and wakes
 * every waiter on one condition variable after each change. take waits on one endpoint but yields
 * while any takeOther caller that does not avoid that endpoint is waiting; takeOther takes the
 * live endpoint with the most free slots. connectionFailed removes an endpoint once its failure
 * streak reaches failureLimit_, replied resets the streak, and credentialsRefused marks every
 * endpoint dead.
 */
#include "llm/endpoint_pool.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace kestrum::llm {

EndpointPool::EndpointPool(std::vector<std::string> urls, int failureLimit)
    : urls_(std::move(urls)), failureLimit_(std::max(1, failureLimit)), state_(urls_.size()) {}

void EndpointPool::setSlots(const std::vector<int64_t>& slots) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < state_.size(); ++i)
    state_[i].slots = i < slots.size() ? std::max<int64_t>(1, slots[i]) : 1;
  changed_.notify_all();
}

int64_t EndpointPool::slots(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.at(i).slots;
}

// A free slot of i that no moved request waiting now could take instead.
bool EndpointPool::freeFor(size_t i) const {
  const State& s = state_[i];
  // Example: with two takeOther waiters, one of them avoiding i, 2 - 1 = 1 is left, so take(i)
  // waits despite a free slot.
  return s.busy < s.slots && waiters_ - s.waitersAvoiding == 0;
}

bool EndpointPool::take(size_t i) {
  std::unique_lock<std::mutex> lock(mu_);
  // Waking on removal lets a taker return false instead of waiting forever.
  changed_.wait(lock, [&] { return !state_.at(i).live || freeFor(i); });
  if (!state_[i].live) return false;
  ++state_[i].busy;
  return true;
}

std::optional<size_t> EndpointPool::takeOther(size_t avoid) {
  std::unique_lock<std::mutex> lock(mu_);
  ++waiters_;
  if (avoid < state_.size()) ++state_[avoid].waitersAvoiding;
  std::optional<size_t> taken;
  changed_.wait(lock, [&] {
    taken.reset();
    bool anyOther = false;
    int64_t mostFree = 0;
    for (size_t j = 0; j < state_.size(); ++j) {
      if (j == avoid || !state_[j].live) continue;
      anyOther = true;
      const int64_t free = state_[j].slots - state_[j].busy;
      // Because mostFree starts at zero, a full endpoint is never chosen, and ties keep the lowest
      // index: free counts 0, 2, 2 pick index 1.
      if (free > mostFree) {
        mostFree = free;
        taken = j;
      }
    }
    return taken.has_value() || !anyOther;
  });
  --waiters_;
  if (avoid < state_.size()) --state_[avoid].waitersAvoiding;
  if (taken) ++state_[*taken].busy;
  // Takers held back for this waiter may go on now.
  changed_.notify_all();
  return taken;
}

void EndpointPool::give(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  --state_.at(i).busy;
  changed_.notify_all();
}

void EndpointPool::connectionFailed(size_t i, const Error& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    State& s = state_.at(i);
    // Failures of an already removed endpoint are not counted; with limit 5, the fifth failure in
    // a row removes it.
    if (!s.live || ++s.failuresInARow < failureLimit_) return;
    s.live = false;
    changed_.notify_all();
  }
  // The log line is written after the lock is released, since liveCount locks mu_ again and
  // std::mutex is not recursive.
  base::logError("LLM endpoint removed from the pool after repeated connection failures",
                 {{"url", urls_[i]},
                  {"failures", static_cast<int64_t>(failureLimit_)},
                  {"remaining", static_cast<int64_t>(liveCount())},
                  {"error", why}});
}

void EndpointPool::credentialsRefused(size_t i, const Error& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (refusal_) return;
    refusal_ = CredentialsRefusal{urls_.at(i), why};
    for (State& s : state_)
      s.live = false;
    changed_.notify_all();
  }
  base::logError("LLM endpoint refused the credentials (check -k/--api-key or OPENAI_API_KEY); "
                 "no further request is made",
                 {{"url", urls_[i]}, {"error", why}});
}

std::optional<CredentialsRefusal> EndpointPool::refusal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refusal_;
}

void EndpointPool::replied(size_t i) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.at(i).failuresInARow = 0;
}

bool EndpointPool::live(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.at(i).live;
}

size_t EndpointPool::liveCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(state_.begin(), state_.end(), [](const State& s) { return s.live; }));
}

bool EndpointPool::otherLive(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t j = 0; j < state_.size(); ++j) {
    if (j != i && state_[j].live) return true;
  }
  return false;
}

} // namespace kestrum::llm

#include "pipeline/scheduler.h"

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "base/task_runner.h"
#include "llm/endpoint_pool.h"
#include "pipeline/interrupt.h"

namespace kestrum::pipeline {
namespace {

struct Shared {
  Documenter& d;
  size_t count;
  const PositionTask& task;
  CommitPacer& pacer;
  // The next unstarted position (may run past the end).
  std::atomic<size_t> next{0};
};

void finishItem(Shared& s) {
  const auto start = CommitPacer::Clock::now();
  if (!s.pacer.itemFinished(start)) return;
  Status committed = CommitToStore(s.d);
  s.pacer.commitFinished(start, CommitPacer::Clock::now());
  if (!committed.ok()) base::logError("failed to commit store", {{"error", committed.error()}});
}

bool inPool(const Documenter& d, size_t endpoint) { return !d.pool || d.pool->live(endpoint); }

// One slot worker of an endpoint: takes positions from the shared queue until it is empty or
// the endpoint has left the pool.
void serve(Shared& s, size_t endpoint) {
  const llm::ChatModel& model = modelFor(s.d, endpoint);
  while (inPool(s.d, endpoint)) {
    const size_t p = s.next.fetch_add(1);
    if (p >= s.count) return;
    WorkGuard guard;
    s.task(static_cast<int64_t>(p), model);
    finishItem(s);
  }
}

// Positions no worker started (every endpoint left the pool first).
void countUnserved(Shared& s) {
  const size_t started = std::min(s.next.load(), s.count);
  if (started == s.count) return;
  const auto unserved = static_cast<int64_t>(s.count - started);
  {
    Documenter::Lock lock(s.d);
    s.d.unserved += unserved;
  }
  // A refusal of the credentials closed the pool; it was logged when it came.
  if (s.d.pool && s.d.pool->refusal()) return;
  base::logError("No LLM endpoint left; the remaining items are not asked", {{"items", unserved}});
}

} // namespace

void RunParallel(Documenter& d, size_t count, const PositionTask& task, CommitPacer& pacer) {
  if (d.models.empty()) return;
  const std::vector<int64_t> slots = slotsPerEndpoint(d);
  if (d.pool) d.pool->setSlots(slots);
  Shared s{d, count, task, pacer};
  // One worker per slot of each endpoint, never more for an endpoint than there are items.
  std::vector<size_t> endpointOf;
  for (size_t i = 0; i < d.models.size(); ++i) {
    const size_t n = std::min(count, static_cast<size_t>(slots[i]));
    endpointOf.insert(endpointOf.end(), n, i);
  }
  base::runTasks(endpointOf.size(), endpointOf.size(), [&](size_t w) { serve(s, endpointOf[w]); });
  countUnserved(s);
}

void RunParallel(Documenter& d, size_t count, const PositionTask& task) {
  CommitPacer pacer;
  RunParallel(d, count, task, pacer);
}

void RunParallel(Documenter& d, const std::vector<records::EntityPtr>& items, const ItemTask& task,
                 CommitPacer& pacer) {
  RunParallel(
      d, items.size(),
      [&](int64_t p, const llm::ChatModel& model) {
        task(p, items[static_cast<size_t>(p)], model);
      },
      pacer);
}

void RunParallel(Documenter& d, const std::vector<records::EntityPtr>& items,
                 const ItemTask& task) {
  CommitPacer pacer;
  RunParallel(d, items, task, pacer);
}

} // namespace kestrum::pipeline

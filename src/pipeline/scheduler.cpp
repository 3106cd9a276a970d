#include "pipeline/scheduler.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/log.h"
#include "pipeline/interrupt.h"

namespace kestrum::pipeline {
namespace {

struct Shared {
  Documenter& d;
  const std::vector<store::EntityPtr>& items;
  const ItemTask& task;
  CommitPacer& pacer;
};

void finishItem(Shared& s) {
  const auto start = CommitPacer::Clock::now();
  if (!s.pacer.itemFinished(start)) return;
  Status committed = CommitToStore(s.d);
  s.pacer.commitFinished(start, CommitPacer::Clock::now());
  if (!committed.ok()) base::logError("failed to commit store", {{"error", committed.error()}});
}

// One client's share: positions client, client + n, ... started in ascending order. A slot
// worker takes the next unstarted position whenever its previous item has finished, so at
// most `slots` items of this client are in flight and they start in list order.
void serveClient(Shared& s, size_t client, size_t clients, int64_t slots) {
  const size_t count = s.items.size();
  const size_t share = client < count ? (count - client + clients - 1) / clients : 0;
  const llm::Client& c = *s.d.llm[client];
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t k = next.fetch_add(1); k < share; k = next.fetch_add(1)) {
      const size_t p = client + k * clients;
      WorkGuard guard;
      s.task(static_cast<int64_t>(p), s.items[p], c);
      finishItem(s);
    }
  };
  const size_t workers = std::min<size_t>(share, static_cast<size_t>(slots));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back(worker);
  for (auto& t : pool)
    t.join();
}

} // namespace

void RunParallel(Documenter& d, const std::vector<store::EntityPtr>& items, const ItemTask& task,
                 CommitPacer& pacer) {
  if (d.llm.empty()) return;
  // A limit below 1 would leave a client without a usable slot and never return.
  const int64_t slots = std::max<int64_t>(1, d.parallel);
  Shared s{d, items, task, pacer};
  const size_t n = d.llm.size();
  std::vector<std::thread> clients;
  clients.reserve(n);
  for (size_t i = 0; i < n; ++i)
    clients.emplace_back(serveClient, std::ref(s), i, n, slots);
  for (auto& t : clients)
    t.join();
}

void RunParallel(Documenter& d, const std::vector<store::EntityPtr>& items, const ItemTask& task) {
  CommitPacer pacer;
  RunParallel(d, items, task, pacer);
}

} // namespace kestrum::pipeline

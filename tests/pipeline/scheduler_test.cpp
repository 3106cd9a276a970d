#include "pipeline/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "llm/endpoint_pool.h"
#include "phase_fixture.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using phasetest::countOf;
using phasetest::makeItems;
using phasetest::PhaseHarness;

constexpr const char* kCommitRecord = "Saving project store to binary file";

std::vector<std::string> urls(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back("http://127.0.0.1:9/v" + std::to_string(i));
  return out;
}

// Records which client served which position and in which order items started. The first
// tasks wait until every client has its limit of tasks in flight at once (all limits summed),
// so a limit that is too strict shows up as a lower maximum and one that is too loose as a
// higher one; later tasks do not wait.
struct Recorder {
  Recorder(const Documenter& doc, std::vector<int64_t> limits, size_t items)
      : d(doc), limit(std::move(limits)), total(items) {}
  const Documenter& d;
  std::vector<int64_t> limit; // per client
  size_t total;
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, size_t> clientOf; // position -> client index
  std::vector<int64_t> started;       // positions in start order
  std::map<size_t, int> inFlight, maxInFlight;
  int64_t allInFlight = 0;
  bool allBusy = false;

  size_t indexOf(const llm::ChatModel& c) const {
    for (size_t i = 0; i < d.models.size(); ++i) {
      if (d.models[i].get() == &c) return i;
    }
    ADD_FAILURE() << "unknown client";
    return 0;
  }

  void operator()(int64_t p, const records::EntityPtr& item, const llm::ChatModel& c) {
    EXPECT_EQ(item->ID, p);
    const size_t ci = indexOf(c);
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(clientOf.emplace(p, ci).second) << "position " << p << " started twice";
    started.push_back(p);
    maxInFlight[ci] = std::max(maxInFlight[ci], ++inFlight[ci]);
    int64_t sum = 0;
    for (int64_t l : limit)
      sum += l;
    if (++allInFlight >= std::min<int64_t>(sum, static_cast<int64_t>(total))) allBusy = true;
    cv.notify_all();
    // Every slot fills however slowly the threads start; the bound only keeps a broken
    // scheduler from hanging the test.
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return allBusy; });
    --inFlight[ci];
    --allInFlight;
  }
};

TEST(RunParallel, EndpointsShareOneQueueEachWithinItsOwnSlots) {
  PhaseHarness h(urls(3), 1);
  setEndpointSlots(*h.d, {3, 1, 2});
  auto items = makeItems(40);
  Recorder rec(*h.d, {3, 1, 2}, items.size());
  RunParallel(*h.d, items, [&](int64_t p, const records::EntityPtr& e, const llm::ChatModel& c) {
    rec(p, e, c);
  });
  ASSERT_EQ(rec.clientOf.size(), 40u);
  // One queue in list order: which of the up to 6 freshly taken items enters the task
  // function first is up to the threads, so the k-th start is at most the (k + 5)-th item.
  for (size_t k = 0; k < rec.started.size(); ++k)
    EXPECT_LE(static_cast<size_t>(rec.started[k]), k + 5) << k;
  EXPECT_EQ(rec.maxInFlight[0], 3);
  EXPECT_EQ(rec.maxInFlight[1], 1);
  EXPECT_EQ(rec.maxInFlight[2], 2);
  // The pool holds the same counts for requests that move between endpoints.
  EXPECT_EQ(h.d->pool->slots(0), 3);
  EXPECT_EQ(h.d->pool->slots(1), 1);
  EXPECT_EQ(h.d->pool->slots(2), 2);
}

TEST(RunParallel, WithoutPerEndpointCountsEveryEndpointTakesParallel) {
  PhaseHarness h(urls(2), 2);
  auto items = makeItems(12);
  Recorder rec(*h.d, {2, 2}, items.size());
  RunParallel(*h.d, items, [&](int64_t p, const records::EntityPtr& e, const llm::ChatModel& c) {
    rec(p, e, c);
  });
  EXPECT_EQ(rec.clientOf.size(), 12u);
  EXPECT_EQ(rec.maxInFlight[0], 2);
  EXPECT_EQ(rec.maxInFlight[1], 2);
}

TEST(RunParallel, CommitsDuringTheCallAfterEveryTenthCompletion) {
  kestrum::testing::LogCapture log;
  PhaseHarness h(urls(1), 1);
  auto items = makeItems(25);
  std::vector<size_t> commitsSeen; // commits made before each task began
  // The tasks here finish at once, so the default pacer could space the commits out.
  CommitPacer everyTenth(10, 1.0);
  RunParallel(
      *h.d, items,
      [&](int64_t p, const records::EntityPtr&, const llm::ChatModel&) {
        commitsSeen.push_back(countOf(log.text(), kCommitRecord));
      },
      everyTenth);
  ASSERT_EQ(commitsSeen.size(), 25u);
  for (size_t p = 0; p < 25; ++p)
    EXPECT_EQ(commitsSeen[p], p / 10) << "position " << p;
  EXPECT_EQ(countOf(log.text(), kCommitRecord), 2u); // no final commit
  EXPECT_TRUE(std::filesystem::exists(h.storePath()));
}

TEST(RunParallel, SmallListsEmptyListsAndNoClients) {
  struct Case {
    size_t clients, items, expectedCalls;
  };
  for (const Case& c : {Case{1, 9, 9}, Case{3, 2, 2}, Case{2, 0, 0}, Case{0, 25, 0}}) {
    kestrum::testing::LogCapture log;
    PhaseHarness h(urls(c.clients), 2);
    std::mutex mu;
    std::multiset<int64_t> called;
    RunParallel(*h.d, makeItems(c.items),
                [&](int64_t p, const records::EntityPtr&, const llm::ChatModel&) {
                  std::lock_guard<std::mutex> lock(mu);
                  called.insert(p);
                });
    EXPECT_EQ(called.size(), c.expectedCalls) << c.clients << " clients, " << c.items << " items";
    EXPECT_EQ(std::set<int64_t>(called.begin(), called.end()).size(), c.expectedCalls);
    EXPECT_EQ(countOf(log.text(), kCommitRecord), 0u);
    EXPECT_FALSE(std::filesystem::exists(h.storePath()));
  }
}

TEST(RunParallel, ParallelBelowOneServesOneItemAtATime) {
  for (int64_t parallel : {0, -4}) {
    PhaseHarness h(urls(1), parallel);
    Recorder rec(*h.d, {1}, 5);
    RunParallel(
        *h.d, makeItems(5),
        [&](int64_t p, const records::EntityPtr& e, const llm::ChatModel& c) { rec(p, e, c); });
    EXPECT_EQ(rec.clientOf.size(), 5u);
    EXPECT_EQ(rec.maxInFlight[0], 1);
  }
}

TEST(RunParallel, FailedPeriodicCommitIsLoggedAndWorkGoesOn) {
  kestrum::testing::LogCapture log;
  PhaseHarness h(urls(1), 1);
  std::filesystem::remove_all(h.dir.path()); // the store file can no longer be written
  size_t calls = 0;
  RunParallel(*h.d, makeItems(12),
              [&](int64_t, const records::EntityPtr&, const llm::ChatModel&) { ++calls; });
  std::filesystem::create_directories(h.dir.path()); // let the temporary directory clean up
  EXPECT_EQ(calls, 12u);
  EXPECT_EQ(countOf(log.text(), "level=ERROR msg=\"failed to commit store\" error="), 1u)
      << log.text();
}

} // namespace
} // namespace kestrum::pipeline

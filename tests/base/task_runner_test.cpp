/*
 * Tests runTasks and TaskRunner. Every task index must run exactly once, the number of distinct
 * threads that run tasks must stay within a bound for each case, and each thread must take its
 * indices in increasing order. The TaskRunner constructor must return while tasks are still
 * waiting, and wait() must block until all of them are done.
 */
#include "base/task_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace kestrum::base {
namespace {

// Records, for each thread, the indices it ran in the order it ran them; the mutex guards the map
// because workers note concurrently.
struct Taken {
  std::mutex mu;
  std::map<std::thread::id, std::vector<size_t>> byThread;
  void note(size_t i) {
    std::lock_guard<std::mutex> lock(mu);
    byThread[std::this_thread::get_id()].push_back(i);
  }
};

TEST(TaskRunner, EveryTaskRunsOnceAndEachThreadTakesThemInOrder) {
  struct Case {
    size_t count, threads, mostThreads;
  };
  // mostThreads bounds the distinct threads: 2 tasks on 8 threads may use only 2, and a thread
  // count of 0 still runs all 5 tasks, on a single thread.
  for (const Case c : {Case{1000, 4, 4}, Case{2, 8, 2}, Case{5, 0, 1}, Case{1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.count << " tasks on " << c.threads << " threads");
    std::vector<std::atomic<int>> runs(c.count);
    Taken taken;
    runTasks(c.count, c.threads, [&](size_t i) {
      ++runs[i];
      taken.note(i);
    });
    for (size_t i = 0; i < c.count; ++i)
      EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    EXPECT_LE(taken.byThread.size(), c.mostThreads);
    for (const auto& [id, list] : taken.byThread)
      EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  }
}

TEST(TaskRunner, NoTasksStartNoThreadAndTheCallerIsFreeUntilItWaits) {
  bool ran = false;
  runTasks(0, 4, [&](size_t) { ran = true; });
  EXPECT_FALSE(ran);

  // The caller hands each task its go-ahead while the runner is working: a runner that ran
  // its tasks on the caller's thread would never return from its constructor.
  std::atomic<size_t> released{0};
  std::atomic<size_t> done{0};
  TaskRunner runner(3, 2, [&](size_t i) {
    while (released.load() <= i)
      std::this_thread::yield();
    ++done;
  });
  // Releasing in increasing order lets task i finish only after released reaches i + 1, so every
  // task depends on the caller having left the constructor.
  for (size_t i = 1; i <= 3; ++i)
    released = i;
  runner.wait();
  EXPECT_EQ(done.load(), 3u);
}

} // namespace
} // namespace kestrum::base

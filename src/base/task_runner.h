// The one small thread pool: numbered tasks run on a few threads of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace kestrum::base {

// Runs task(i) for every i in [0, count) on `threads` threads of its own (at least one, never
// more than there are tasks). Each free thread takes the lowest number not yet taken, so the
// tasks start in order. The caller's thread stays free meanwhile (to merge results as they
// come); wait(), or the destructor, joins the threads.
class TaskRunner {
public:
  TaskRunner(size_t count, size_t threads, std::function<void(size_t)> task);
  ~TaskRunner() { wait(); }
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Returns once every task has ended.
  void wait();

private:
  void work();

  const size_t count_;
  const std::function<void(size_t)> task_;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

// Runs task(i) for every i in [0, count) on up to `threads` threads and returns when all end.
void runTasks(size_t count, size_t threads, const std::function<void(size_t)>& task);

} // namespace kestrum::base

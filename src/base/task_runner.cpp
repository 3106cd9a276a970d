#include "base/task_runner.h"

#include <algorithm>
#include <utility>

namespace kestrum::base {

TaskRunner::TaskRunner(size_t count, size_t threads, std::function<void(size_t)> task)
    : count_(count), task_(std::move(task)) {
  const size_t n = std::min(count, std::max<size_t>(1, threads));
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i)
    threads_.emplace_back([this] { work(); });
}

void TaskRunner::work() {
  for (size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1))
    task_(i);
}

void TaskRunner::wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void runTasks(size_t count, size_t threads, const std::function<void(size_t)>& task) {
  TaskRunner runner(count, threads, task);
  runner.wait();
}

} // namespace kestrum::base

// When the scheduler's periodic commits run. A commit is due after every tenth finished item;
// but a commit rewrites the whole store, and with a large store and a fast server commits
// every ten items would take most of the run. So the next commit also waits until the phase
// has worked long enough since the last one that commits stay within a set share of the
// time. With a slow model (the usual case) ten items take far longer than that wait and a
// commit still follows every tenth item; with a fast one, what a crash can lose is bounded
// by time: at most (1 - share) / share times the last commit's duration of finished work.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kestrum::pipeline {

class CommitPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // `every` finished items make a commit due; `maxShare` (0 < maxShare <= 1) is the share of
  // the time commits may take, 1 meaning "never wait".
  explicit CommitPacer(int32_t every = 10, double maxShare = 0.05);

  // Counts one finished item. True when the caller is to commit now: it must then call
  // commitFinished. While a commit runs no other caller is told to commit.
  bool itemFinished(Clock::time_point now);

  // Records the commit that ran from `start` to `end` and starts counting afresh.
  void commitFinished(Clock::time_point start, Clock::time_point end);

 private:
  const int32_t every_;
  const double waitFactor_;  // (1 - maxShare) / maxShare
  std::mutex mu_;
  int32_t finished_ = 0;
  bool committing_ = false;
  Clock::time_point earliest_{};  // no commit before this
};

}  // namespace kestrum::pipeline

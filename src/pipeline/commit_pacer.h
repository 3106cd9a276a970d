// When the scheduler's periodic commits run. A commit is due after every tenth finished item;
// but a commit rewrites the whole store, and with a large store and a fast server commits
// every ten items would take most of the run. So the next commit also waits until the phase
// has worked long enough since the last one that commits stay within a set share of the
// time. With a slow model (the usual case) ten items take far longer than that wait and a
// commit still follows every tenth item. The wait never lets more than a set number of
// finished items (20) go uncommitted, though: a crash or kill loses at most that many paid
// answers, and when the two rules clash (a huge store, a very fast server) the bound on
// losses wins. Items finishing while a commit runs count towards the next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace kestrum::pipeline {

class CommitPacer {
public:
  using Clock = std::chrono::steady_clock;

  // `every` finished items make a commit due; `maxShare` (0 < maxShare <= 1) is the share of
  // the time commits may take, 1 meaning "never wait"; `maxPending` (at least `every`)
  // finished items make a commit due however recent the last one was.
  explicit CommitPacer(int32_t every = 10, double maxShare = 0.05, int32_t maxPending = 20);

  // Counts one finished item. True when the caller is to commit now: it must then call
  // commitFinished. While a commit runs no other caller is told to commit.
  bool itemFinished(Clock::time_point now);

  // Records the commit that ran from `start` to `end`; the items counted when it was called
  // for are committed, those finished since stay counted.
  void commitFinished(Clock::time_point start, Clock::time_point end);

private:
  const int32_t every_;
  const double waitFactor_; // (1 - maxShare) / maxShare
  const int32_t maxPending_;
  std::mutex mu_;
  int32_t finished_ = 0;  // not yet committed
  int32_t committed_ = 0; // of those, the ones the running commit covers
  bool committing_ = false;
  Clock::time_point earliest_{}; // no commit before this
};

} // namespace kestrum::pipeline

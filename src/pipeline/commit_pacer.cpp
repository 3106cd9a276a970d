/*
 * Counts finished items under one lock and tells exactly one caller when to commit, then spaces
 * the next commit by the time the last one took.
 */
#include "pipeline/commit_pacer.h"

#include <algorithm>

namespace kestrum::pipeline {

CommitPacer::CommitPacer(int32_t every, double maxShare, int32_t maxPending)
    : every_(std::max<int32_t>(1, every)),
      waitFactor_((1.0 - std::clamp(maxShare, 1e-3, 1.0)) / std::clamp(maxShare, 1e-3, 1.0)),
      maxPending_(std::max(every_, maxPending)) {}

bool CommitPacer::itemFinished(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  ++finished_;
  if (committing_ || finished_ < every_) return false;
  // Below maxPending, an early commit is held back; reaching maxPending forces one whatever the
  // time.
  if (now < earliest_ && finished_ < maxPending_) return false;
  committing_ = true;
  committed_ = finished_;
  return true;
}

void CommitPacer::commitFinished(Clock::time_point start, Clock::time_point end) {
  std::lock_guard<std::mutex> lock(mu_);
  committing_ = false;
  // Items finished during the commit stay counted for the next one.
  finished_ -= committed_;
  committed_ = 0;
  const auto took = std::chrono::duration_cast<Clock::duration>((end - start) * waitFactor_);
  earliest_ = end + took;
}

} // namespace kestrum::pipeline

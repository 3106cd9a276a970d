#include "pipeline/interrupt.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "pipeline/run_outcome.h"

namespace kestrum::pipeline {
namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  int busy = 0;    // guarded work in flight
  int ended = 0;   // guarded work finished
  int waiting = 0; // threads held at a guard or at mainFinished
  bool mainDone = false;
  Documenter* watched = nullptr;
  StopPolicy policy = StopPolicy::kDocument;
};

StopState& state() {
  // Never destroyed: the thread that took a signal may still use it while the main thread
  // returns from main.
  static StopState& s = *new StopState;
  return s;
}

// Holds the calling thread until the process ends.
[[noreturn]] void holdForever(std::unique_lock<std::mutex>& lock) {
  StopState& s = state();
  ++s.waiting;
  s.changed.notify_all();
  for (;;)
    s.changed.wait(lock);
}

// Nothing is in flight and the run has come to rest: at a guard, at its end, or (for a
// regeneration) past its one unit.
bool settled(const StopState& s) {
  if (s.busy > 0) return false;
  return s.waiting > 0 || s.mainDone || (s.policy == StopPolicy::kRegenerate && s.ended > 0);
}

// Commits d's store and reports what the file now holds; the units in flight are counted as
// the commit saw them (one whose answer came after it is abandoned all the same).
void commit(Documenter& d, StopReport& report) {
  Status committed = CommitToStore(d);
  if (!committed.ok()) {
    base::logError("failed to commit store", {{"error", committed.error()}});
    return;
  }
  report.committed = true;
  report.storePath = d.storeManager->FilePath();
  Documenter::Lock lock(d);
  report.saved = d.saved.holds;
  report.abandoned = 0;
  for (const PhaseTally& t : d.saved.tallies)
    report.abandoned += static_cast<int>(reportOf(t).abandoned);
}

} // namespace

WorkGuard::WorkGuard() {
  StopState& s = state();
  std::unique_lock lock(s.mu);
  if (s.stopping) holdForever(lock);
  ++s.busy;
}

WorkGuard::~WorkGuard() {
  StopState& s = state();
  std::unique_lock lock(s.mu);
  --s.busy;
  ++s.ended;
  s.changed.notify_all();
  if (s.stopping && s.policy != StopPolicy::kRegenerate) holdForever(lock);
}

void watchForStop(Documenter* d, StopPolicy policy) {
  StopState& s = state();
  std::lock_guard lock(s.mu);
  s.watched = d;
  s.policy = policy;
}

void mainFinished() {
  StopState& s = state();
  std::unique_lock lock(s.mu);
  s.mainDone = true;
  if (s.stopping) holdForever(lock);
  s.changed.notify_all();
}

StopReport stopAndSave(std::chrono::milliseconds bound) {
  StopState& s = state();
  StopReport report;
  Documenter* d = nullptr;
  StopPolicy policy = StopPolicy::kDocument;
  bool commitSafe = false;
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    if (s.watched == nullptr) return report;
    s.changed.wait_for(lock, bound, [&] { return settled(s); });
    report.abandoned = s.busy;
    // Past its end the run has saved and reported everything itself.
    if (s.mainDone) return report;
    if (s.policy == StopPolicy::kRegenerate) {
      report.endsByItself = s.busy == 0 && s.waiting == 0 && s.ended > 0;
      return report;
    }
    d = s.watched;
    policy = s.policy;
    commitSafe = s.busy > 0 || s.waiting > 0;
  }
  if (policy == StopPolicy::kAnalysis) return report;
  // With no unit in flight and no thread at a guard, the run is outside the phases and may
  // be changing the store without the lock: no commit then.
  if (commitSafe) commit(*d, report);
  report.outcome = report.committed ? committedOutcomeLine(*d) : outcomeLine(*d);
  return report;
}

} // namespace kestrum::pipeline

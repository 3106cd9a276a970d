#include "pipeline/interrupt.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "pipeline/documenter.h"

namespace kestrum::pipeline {
namespace {

struct StopState {
  std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  int busy = 0;    // guarded work in flight
  int waiting = 0; // threads held at a guard or at mainFinished
  bool mainDone = false;
  Documenter* watched = nullptr;
};

StopState& state() {
  static StopState s;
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

void countSummaries(Documenter& d, StopReport& report) {
  Documenter::Lock lock(d);
  if (!d.store->Entities) return;
  for (const auto& [id, e] : *d.store->Entities) {
    ++report.entities;
    if (e->GetSummary()) ++report.summarized;
  }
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
  std::lock_guard lock(s.mu);
  --s.busy;
  s.changed.notify_all();
}

void watchForStop(Documenter* d) {
  StopState& s = state();
  std::lock_guard lock(s.mu);
  s.watched = d;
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
  {
    std::unique_lock lock(s.mu);
    s.stopping = true;
    if (s.watched == nullptr) return report;
    s.changed.wait_for(lock, bound, [&] { return s.busy == 0 && (s.waiting > 0 || s.mainDone); });
    report.abandoned = s.busy;
    // Without a thread held at a guard the run may still be changing the store on its own
    // (discovery, linting: nothing paid for is at stake there), or it has finished and saved
    // everything: no commit then.
    if (s.waiting > 0) d = s.watched;
  }
  if (d == nullptr) return report;
  Status committed = CommitToStore(*d);
  if (!committed.ok()) {
    base::logError("failed to commit store", {{"error", committed.error()}});
    return report;
  }
  report.committed = true;
  report.storePath = d->storeManager->FilePath();
  countSummaries(*d, report);
  return report;
}

} // namespace kestrum::pipeline

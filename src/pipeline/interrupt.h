// Ending a run on SIGINT or SIGTERM without losing answers already paid for: dispatch stops,
// the requests in flight get a bounded time to finish, and the store is committed with every
// answer received by then; requests still in flight are abandoned.
//
// Every unit of model work (one item of a phase, one folder, the project summary, a
// regeneration) runs inside a WorkGuard and changes the store only under the Documenter's lock.
// Once a stop is requested no unit starts: a thread that wants to start one waits at its guard
// until the process ends, and in a documentation run so does a thread whose unit ends (past its
// unit it could reach code that changes the store without the lock). From then on only the
// units in flight change the store, under the lock, so a commit is safe as soon as some thread
// waits at a guard or some unit is in flight. Otherwise the run is outside the phases
// (discovery, linting, between phases), where nothing paid for is at stake, and it is given
// the same bound to reach a guard.
#pragma once

#include <chrono>
#include <string>

#include "pipeline/documenter.h"

namespace kestrum::pipeline {

class WorkGuard {
public:
  WorkGuard();
  ~WorkGuard();
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;
};

// What a stop does with the watched run.
enum class StopPolicy {
  // A documentation run: commit what has been answered, abandon what is in flight, report the
  // outcome.
  kDocument,
  // Analysis only or an export: no model work; commit nothing.
  kAnalysis,
  // A regeneration: its one unit saves its own answer; the stop lets it finish within the
  // bound (the command then ends on its own) or abandons it, and commits nothing.
  kRegenerate,
};

// The run a stop acts on (null: none). The Documenter must outlive the process or be unset
// before it is destroyed.
void watchForStop(Documenter* d, StopPolicy policy = StopPolicy::kDocument);

// The main thread's work is over (everything it had to save is saved, its outcome reported).
// After a stop was requested this never returns; stopAndSave then ends the process.
void mainFinished();

// What stopAndSave did.
struct StopReport {
  bool committed = false;
  // The unit in flight finished within the bound and the command ends by itself: the caller
  // must not end the process.
  bool endsByItself = false;
  // Units still in flight when the bound passed (their answers are not in the store).
  int abandoned = 0;
  StoreHoldings saved; // what the committed store holds
  std::string storePath;
  // The run's outcome line (empty: the run reports none, or already has).
  std::string outcome;
};

// Stops dispatch, waits up to `bound` for the work in flight to finish and for the run to
// reach a point where nothing else changes the store, then commits the watched run's store
// as its policy says. Called once, from the thread that took the signal.
StopReport stopAndSave(std::chrono::milliseconds bound);

} // namespace kestrum::pipeline

// Ending a run on SIGINT or SIGTERM without losing answers already paid for: dispatch stops,
// the requests in flight may finish (for a bounded time), the store is committed once more.
//
// Every unit of model work (one item of a phase, one folder, the project summary) runs
// inside a WorkGuard. Once a stop is requested, a new WorkGuard never returns: the thread
// that wanted to start work waits there until the process ends. So when no guarded work is
// in flight and some thread waits at a guard, nothing changes the store any more and the
// commit made then holds every answer received.
#pragma once

#include <chrono>
#include <string>

namespace kestrum::pipeline {

struct Documenter;

class WorkGuard {
public:
  WorkGuard();
  ~WorkGuard();
  WorkGuard(const WorkGuard&) = delete;
  WorkGuard& operator=(const WorkGuard&) = delete;
};

// The run whose store a stop commits (null: none). The Documenter must outlive the process
// or be unset before it is destroyed.
void watchForStop(Documenter* d);

// The main thread's work is over (everything it had to save is saved). After a stop was
// requested this never returns; stopAndSave then ends the process.
void mainFinished();

// What stopAndSave did.
struct StopReport {
  bool committed = false;
  // Requests still in flight when the bound passed (their answers are not in the store).
  int abandoned = 0;
  long long summarized = 0; // entities with a summary in the committed store
  long long entities = 0;
  std::string storePath;
};

// Stops dispatch, waits up to `bound` for the work in flight to finish and for the run to
// reach a point where nothing else changes the store, then commits the watched run's store
// (when it reached such a point and no commit error happened). Called once, from the thread
// that took the signal.
StopReport stopAndSave(std::chrono::milliseconds bound);

} // namespace kestrum::pipeline

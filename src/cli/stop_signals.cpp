#include "cli/stop_signals.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "analysis/lint_process.h"
#include "base/log.h"
#include "pipeline/interrupt.h"

namespace kestrum::cli {
namespace {

// How long requests in flight may still finish once a stop was asked for: after it the store
// is saved without them, so an interrupted run never waits for a slow model.
constexpr std::chrono::seconds kDrainBound{10};

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* signalName(int sig) { return sig == SIGINT ? "SIGINT" : "SIGTERM"; }

[[noreturn]] void exitFor(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(128 + sig);
}

void finish(int sig) {
  const pipeline::StopReport r = pipeline::stopAndSave(kDrainBound);
  // A regeneration that finished in time saves and reports its answer as it always does.
  if (r.endsByItself) return;
  if (!r.outcome.empty()) std::printf("%s\n", r.outcome.c_str());
  if (r.committed) {
    base::logWarn("Interrupted; the store is saved, run the same command again to resume",
                  {{"signal", signalName(sig)},
                   {"store", r.storePath},
                   {"entities", r.saved.entities},
                   {"summarized", r.saved.summarized},
                   {"abandoned_requests", r.abandoned}});
  } else if (r.abandoned > 0) {
    base::logWarn("Interrupted; the requests in flight did not finish in time and are abandoned, "
                  "the store is as last committed",
                  {{"signal", signalName(sig)}, {"abandoned_requests", r.abandoned}});
  } else {
    base::logWarn("Interrupted; nothing new to save, the store is as last committed",
                  {{"signal", signalName(sig)}});
  }
  exitFor(sig);
}

void takeSignals() {
  const sigset_t set = stopSignals();
  bool first = true;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (!first) {
      base::logWarn("Second interrupt; exiting at once", {{"signal", signalName(sig)}});
      exitFor(sig);
    }
    first = false;
    base::logWarn("Interrupted; starting no new requests, finishing those in flight",
                  {{"signal", signalName(sig)}});
    analysis::killRunningChildren();
    std::thread(finish, sig).detach();
  }
}

} // namespace

void installStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(takeSignals).detach();
}

} // namespace kestrum::cli

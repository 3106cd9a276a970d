// The stage driver: the analysis stages and the five phases, in order, each timed.

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/lint_merge.h"
#include "base/heap.h"
#include "base/log.h"
#include "llm/endpoint_pool.h"
#include "pipeline/documenter.h"
#include "pipeline/phase_status.h"
#include "pipeline/run_outcome.h"
#include "pipeline/spill.h"

namespace kestrum::pipeline {
namespace {

Status runIfSet(const StageOperation& op, Documenter& d) { return op ? op(d) : Status(); }

// What a phase that fails (its operation returns an error) does to the run.
enum class PhaseFailure {
  kEndsRun, // the run ends with the error, wrapped in `failureText` when there is one
  // `failureText` is logged as a warning with the error, and the run goes on; the failure
  // counts as one failed item of the phase, so that the run does not end as a success.
  kWarns,
};

struct Phase {
  int number;
  const char* stageName;
  StageOperation StageOperations::*operation;
  PhaseFailure failure;
  std::string_view failureText;
};

constexpr Phase kPhases[] = {
    {1, "Entity Summary", &StageOperations::EntitySummaryStage, PhaseFailure::kEndsRun,
     "entity summary failed"},
    {2, "Phase 2: Refinement", &StageOperations::KestrumStage, PhaseFailure::kEndsRun, ""},
    {3, "Phase 3: File Summary", &StageOperations::Summarize, PhaseFailure::kWarns,
     "Summarization failed"},
    {4, "Phase 4: Folders", &StageOperations::FolderSummaryStage, PhaseFailure::kWarns,
     "Folder summary failed"},
    {5, "Phase 5: Project", &StageOperations::SummarizeProject, PhaseFailure::kWarns,
     "Project summary failed"},
};

PhaseTally& tallyOf(Documenter& d, const Phase& phase) KESTRUM_REQUIRES(d.mutex()) {
  return d.tallies.at(static_cast<size_t>(phase.number - 1));
}

void setReach(Documenter& d, const Phase& phase, PhaseReach reach) {
  Documenter::Lock lock(d);
  tallyOf(d, phase).reach = reach;
}

// Runs the phase's operation and commits after a success.
Status runPhase(Documenter& d, const Phase& phase) {
  return d.trackStage(phase.stageName, [&]() -> Status {
    setReach(d, phase, PhaseReach::kBegun);
    const StageOperation& op = d.stages.*phase.operation;
    Status s = op ? op(d) : Status(Error(fmt::format("stage not available: {}", phase.stageName)));
    setReach(d, phase, PhaseReach::kEnded);
    if (!s.ok()) return s;
    Status committed = CommitToStore(d);
    if (!committed.ok()) base::logError("failed to commit store", {{"error", committed.error()}});
    return {};
  });
}

// The outcome of a failed phase, as its entry in kPhases says: an error that ends the run, or
// none after a warning.
Status phaseFailure(Documenter& d, const Phase& phase, const Error& err) {
  if (phase.failure == PhaseFailure::kWarns) {
    {
      // The phase failed, not one of its items: nothing was in flight.
      Documenter::Lock lock(d);
      ++tallyOf(d, phase).failed;
    }
    base::logWarn(phase.failureText, {{"err", err}});
    return {};
  }
  return phase.failureText.empty() ? err : Error::wrap(phase.failureText, err);
}

// After a phase: when no endpoint is left in the pool the run stops (the phase's commit holds
// every answer); the items the scheduler could not start stay counted as not reached, and so
// do the later phases' items.
bool noEndpointLeft(Documenter& d, const Phase& phase) {
  if (!d.pool || d.pool->liveCount() > 0) return false;
  int64_t unserved = 0;
  {
    Documenter::Lock lock(d);
    unserved = d.unserved;
    d.unserved = 0;
  }
  base::logError("Every LLM endpoint failed to connect; the run stops after this phase",
                 {{"phase", phase.number}, {"unasked", unserved}});
  return true;
}

// After a phase: when a server refused the credentials the run ends with that error, naming
// the endpoint (the phase's commit holds every answer that came before). The items the
// scheduler did not start stay counted as not reached, and so do the later phases' items.
std::optional<Error> credentialsRefused(Documenter& d) {
  if (!d.pool) return std::nullopt;
  const std::optional<llm::CredentialsRefusal> refusal = d.pool->refusal();
  if (!refusal) return std::nullopt;
  {
    Documenter::Lock lock(d);
    d.unserved = 0;
  }
  return Error(fmt::format("LLM endpoint {} refused the credentials (check -k/--api-key or "
                           "OPENAI_API_KEY): {}",
                           refusal->url, refusal->error.message()),
               ErrorCode::kAuthentication);
}

// cppcheck over the admitted files with every discovery worker, keeping its build directory
// beside the store so a re-run does not analyse unchanged files again.
analysis::CppLintOptions cppLintOptions(const Documenter& d) {
  analysis::CppLintOptions o;
  o.files = d.admittedFiles;
  o.jobs = std::max<int64_t>(1, d.DiscoveryThreads);
  if (d.storeManager) o.buildDir = d.storeManager->FilePath() + ".cppcheck";
  return o;
}

// Fills allEntities from the store for a resumed run.
Status resumeFromStore(Documenter& d, int64_t startPhase) {
  spillStore(*d.store, d.spill);
  if (d.store->Entities) {
    for (const auto& [id, entity] : *d.store->Entities)
      d.allEntities.push_back(entity);
  }
  if (d.allEntities.empty()) {
    return Error(fmt::format(
        "no entities found in store, cannot resume from Phase {} (run with -sp 0 or -sp 1)",
        startPhase));
  }
  base::logInfo("Resuming with entities from store", {{"count", d.allEntities.size()}});
  return {};
}

} // namespace

Status Documenter::trackStage(const std::string& name, const std::function<Status()>& op) {
  const auto start = std::chrono::system_clock::now();
  const auto began = std::chrono::steady_clock::now();
  Status result = op();
  // What the stage built and dropped (syntax trees, look-up indexes, a phase's prompts and
  // replies) is freed by now, scattered between the kept records; hand those pages back so
  // the next stage starts from the store's own size rather than this stage's high-water mark.
  base::releaseFreeMemory();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now() - began);
  {
    Lock lock(*this);
    timings.push_back(stageTiming{name, start, elapsed});
  }
  base::logInfo("Stage complete", {{"stage", name}, {"duration", elapsed}});
  return result;
}

Status AnalyzeProject(Documenter& d) {
  spillStore(*d.store, d.spill);
  Status s = d.trackStage("Discovery", [&]() -> Status {
    Status scanned = runIfSet(d.stages.Scan, d);
    if (!scanned.ok()) return Error::wrap("scan failed", scanned.error());
    // Roots that hold no source file are almost always a mistyped or wrong directory; going on
    // would save an empty project over the stored one and ask for an audit of nothing.
    if (d.admittedFiles && d.admittedFiles->empty()) {
      return Error(fmt::format("no source file found under {}; the store is left as it was",
                               fmt::join(d.roots, ", ")));
    }
    return {};
  });
  if (!s.ok()) return s;
  s = d.trackStage("Linting", [&]() -> Status {
    // Runs while no other task works, so it takes no lock.
    if (d.stages.OrchestrateLinting) {
      analysis::MergeLintIssues(*d.store, d.stages.OrchestrateLinting(d.roots, cppLintOptions(d)));
    }
    return {};
  });
  if (!s.ok()) return s;
  s = d.trackStage("Dependency Resolution",
                   [&]() -> Status { return runIfSet(d.stages.ResolveDependencies, d); });
  if (!s.ok()) return s;
  return d.trackStage("Store Save", [&]() { return CommitToStore(d); });
}

Status DocumentProject(Documenter& d, int64_t startPhase) {
  skipPhasesBefore(d, startPhase);
  Status s = startPhase > 1 ? resumeFromStore(d, startPhase) : AnalyzeProject(d);
  if (!s.ok()) return s;
  planPhases(d);
  for (const Phase& phase : kPhases) {
    if (phase.number < startPhase) continue;
    Status ran = runPhase(d, phase);
    if (auto refused = credentialsRefused(d)) return *refused;
    if (!ran.ok()) {
      Status outcome = phaseFailure(d, phase, ran.error());
      if (!outcome.ok()) return outcome;
    }
    if (noEndpointLeft(d, phase)) break;
  }
  return {};
}

} // namespace kestrum::pipeline

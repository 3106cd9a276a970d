// The Documenter: the one object a pipeline run revolves around. It holds the roots, the
// chat-completion clients, the prompt set, the in-memory store with its Manager, the run's
// entity list, the progress counts, the stage timings and the one lock that every
// concurrent task of the pipeline takes (Documenter::Lock).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/lint.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/spill_file.h"
#include "llm/context_budget.h"
#include "pipeline/answer_pool.h"
#include "records/records.h"
#include "store/manager.h"

namespace kestrum::analysis {
class Parser;
}
namespace kestrum::llm {
class ChatModel;
class Client;
class EndpointPool;
struct Config;
} // namespace kestrum::llm

namespace kestrum::pipeline {

struct Documenter;

// One stage's work on the Documenter.
using StageOperation = std::function<Status(Documenter&)>;

// The work of each stage, called by the stage driver. An empty analysis operation is
// skipped (the stage still runs and is timed); an empty phase operation fails its phase
// with "stage not available: <name>".
struct StageOperations {
  StageOperation Scan;
  std::function<analysis::LintReport(const std::vector<std::string>& roots,
                                     const analysis::CppLintOptions& cpp)>
      OrchestrateLinting;
  StageOperation ResolveDependencies;
  StageOperation EntitySummaryStage;
  StageOperation KestrumStage;
  StageOperation Summarize;
  StageOperation FolderSummaryStage;
  StageOperation SummarizeProject;
};

// The operations of this build (defined in stage_operations.cpp).
StageOperations defaultStageOperations();

// The model's figures over the answers of a run, parts of summaries made in parts included
// (a dry run adds none). Prompt tokens count whole prompts; the servers took cachedTokens of
// them from their caches and evaluated the rest in promptSeconds, as each answer's PromptTPS
// says (each request's own time: requests running side by side overlap).
struct ModelFigures {
  int64_t answers = 0;
  int64_t promptTokens = 0;
  int64_t cachedTokens = 0;
  int64_t evaluatedTokens = 0; // those with a speed figure
  double promptSeconds = 0;
  int64_t newTokens = 0;
  int64_t timedNewTokens = 0; // those with a speed figure
  double newSeconds = 0;
  void add(const records::PerformanceMetrics& p);
};

// One finished stage.
struct stageTiming {
  std::string name;
  std::chrono::system_clock::time_point start;
  std::chrono::nanoseconds duration{0};
};

// The stop signal of the progress display (defined with the display).
struct ProgressSignal;

inline constexpr size_t kPhaseCount = 5;

// How far a run got with one phase.
enum class PhaseReach {
  kAhead,   // to be run, not begun (yet)
  kSkipped, // below the start phase: not part of this run
  kBegun,
  kEnded, // its stage operation returned
};

// What one phase did with its items in this run. `answered` items got a usable reply that
// was stored; `reused` kept a result from an earlier run (or a copy of an identical body);
// `failed` got no usable reply and kept whatever they held before (a phase that fails as a
// whole counts one); `validated` counts the prompts a dry run rendered without asking.
// `queued` items were left to ask once the reused ones were known (-1: not known yet),
// `started` of them were taken up and `ended` of those were counted as answered, failed or
// validated: the rest of the started ones are in flight, and the rest of the queued ones were
// not reached. `planned` is the number of items the phase covers, counted before the phases
// begin (-1: not known).
struct PhaseTally {
  int64_t answered = 0;
  int64_t reused = 0;
  int64_t failed = 0;
  int64_t validated = 0;
  int64_t queued = -1;
  int64_t started = 0;
  int64_t ended = 0;
  int64_t planned = -1;
  PhaseReach reach = PhaseReach::kAhead;
};

// The summaries a store holds: entity counts cover the entities the phases document
// (functions and types, not file, folder or namespace records); only model answers count.
struct StoreHoldings {
  int64_t entities = 0;
  int64_t summarized = 0; // a phase-one summary
  int64_t refined = 0;
  int64_t files = 0;
  int64_t folders = 0;
  bool project = false;
};

StoreHoldings holdingsOf(const records::ProjectStore& s);

// The store file as the latest successful commit of this process left it, with the phase
// counts at that moment; before the first one, as the file was loaded (tallies empty).
struct SavedState {
  StoreHoldings holds;
  std::array<PhaseTally, kPhaseCount> tallies{};
  bool committed = false; // a commit of this process succeeded
};

// The fields marked KESTRUM_GUARDED_BY(mu) are read and written only under the lock (clang
// checks it; scripts/check_thread_safety.sh). The store's records are reached through shared
// pointers that the analysis cannot follow: their "REQUIRES: `mu` held" contracts are in words
// where they are used (the entities, file and folder summaries and their interactions are
// written under the lock while the phases' tasks run).
struct Documenter {
  // Holds the Documenter's lock for its scope: `Documenter::Lock lock(d);`. Not re-entrant:
  // CommitToStore, trackStage, StartProgress and StopProgress take it.
  class KESTRUM_SCOPED_CAPABILITY Lock {
  public:
    explicit Lock(const Documenter& d) KESTRUM_ACQUIRE(d.mu) : held_(d.mu) {}
    ~Lock() KESTRUM_RELEASE() {}

  private:
    base::MutexLock held_;
  };

  // Names the lock in annotations (KESTRUM_REQUIRES(d.mutex())); it cannot be taken through
  // this reference.
  const base::Mutex& mutex() const KESTRUM_RETURN_CAPABILITY(mu) { return mu; }

  std::vector<std::string> roots;
  std::vector<std::string> ExcludeDirs;
  bool ExcludeGitignore = false;
  std::shared_ptr<const analysis::Parser> parser;
  std::vector<std::shared_ptr<llm::Client>> llm;
  std::shared_ptr<const llm::Config> cfg;
  std::shared_ptr<records::ProjectStore> store;
  std::shared_ptr<const store::Manager> storeManager;
  // Where the records' large texts go (bodies, ambient texts, prompts, replies), a file beside
  // the store; null keeps them in memory. Made by New.
  std::shared_ptr<base::SpillFile> spill;
  // The same records as in store->Entities.
  std::vector<records::EntityPtr> allEntities;
  // The files the last scan admitted (after exclusions and .gitignore); linting covers these.
  std::optional<std::vector<std::string>> admittedFiles;
  // The answers of the records the scan removed from the store, which the phases may still
  // take for an identical prompt (a renamed file's entities). Kept for this run only.
  RetiredAnswers retired;
  int64_t completed KESTRUM_GUARDED_BY(mu) = 0;
  int64_t total KESTRUM_GUARDED_BY(mu) = 0;
  // Held by CommitToStore from taking its snapshot until the file is in place, so commits
  // land in the order their snapshots were taken. Taken before the Documenter's lock, never
  // while holding it.
  base::Mutex commitMu KESTRUM_ACQUIRED_BEFORE(mu);
  int64_t parallel = 0;
  // Requests each endpoint takes at once, in the order of models; an endpoint without a
  // value here takes max(1, parallel). See setEndpointSlots.
  std::vector<int64_t> endpointSlots;
  // The endpoints of llm as one pool (null when llm is empty); made by New.
  std::shared_ptr<llm::EndpointPool> pool;
  // What the workers of each endpoint ask, one model per endpoint: the pool's model at home
  // there (llm::PooledModel), made by New. A test may put models of its own here, with no
  // clients and no pool behind them.
  std::vector<std::shared_ptr<const llm::ChatModel>> models;
  // Items the scheduler left unstarted because no endpoint was left in the pool; the stage
  // driver counts them as failed items of the phase.
  int64_t unserved KESTRUM_GUARDED_BY(mu) = 0;
  int64_t DiscoveryThreads = 0;
  bool Verbose = false;
  // Every prompt goes to the dry-run model instead of the endpoints (modelFor), and the
  // exchange step counts its answers as validated and stores nothing.
  bool DryRun = false;
  // What fits into the model's context; the command line sets the size when it knows it,
  // and refusals teach it during the run.
  std::shared_ptr<llm::ContextBudget> context = std::make_shared<llm::ContextBudget>();
  // Called outside the lock; the command lines leave them unset.
  std::function<void(int64_t)> OnEntityUpdate;
  std::function<void(const std::string&)> OnFileUpdate;
  std::vector<stageTiming> timings KESTRUM_GUARDED_BY(mu);
  // The figures of this run's answers; the timing report ends with them.
  ModelFigures figures KESTRUM_GUARDED_BY(mu);
  // Per phase (index = phase number - 1).
  std::array<PhaseTally, kPhaseCount> tallies KESTRUM_GUARDED_BY(mu){};
  // Whether the latest CommitToStore failed.
  bool lastSaveFailed KESTRUM_GUARDED_BY(mu) = false;
  SavedState saved KESTRUM_GUARDED_BY(mu);
  std::string progressName KESTRUM_GUARDED_BY(mu);
  std::shared_ptr<ProgressSignal> progressDone KESTRUM_GUARDED_BY(mu);

  // The work of each stage; New sets defaultStageOperations().
  StageOperations stages;
  // Set by New when the store file exists but could not be loaded, to that load error: the
  // first commit moves the file to "<store path>.unreadable" before it saves, so it is never
  // overwritten unseen, and an export refuses to write an empty vault in its place.
  std::optional<Error> unreadableStore;
  // Set by New when the store file exists but could not be opened or read (permissions, a
  // device error), to that error. Nothing may run on the empty store that stands in for it:
  // callers end with the error, and a commit refuses to replace the file.
  std::optional<Error> inaccessibleStore;

  // Appends a stageTiming under the lock and logs "Stage complete"; returns op's result.
  Status trackStage(const std::string& name, const std::function<Status()>& op)
      KESTRUM_EXCLUDES(mu);
  // Prints the timing report on standard output (nothing when no stage finished), and after
  // it the model's figures when the run had answers.
  void PrintTimingReport() KESTRUM_EXCLUDES(mu);

private:
  // Taken through Lock only; annotations outside the class name it by mutex().
  mutable base::Mutex mu;
};

// Builds a Documenter. Never fails: roots that are not directories are dropped, a store file
// that cannot be decoded is replaced in memory by a new store (one that cannot be read at all
// sets inaccessibleStore, which the caller must check), and when no spill file can be
// made beside the store the texts stay in memory. The clients are put into one EndpointPool
// (llm::makePool) with max(1, parallel) slots each, and each endpoint gets its pooled model.
std::unique_ptr<Documenter> New(const std::vector<std::string>& roots,
                                std::shared_ptr<const store::Manager> storeManager,
                                std::shared_ptr<const analysis::Parser> parser,
                                std::vector<std::shared_ptr<llm::Client>> clients,
                                std::shared_ptr<const llm::Config> cfg, int64_t parallel);

// What endpoint i's workers ask: in a dry run the dry-run model, else d.models[i].
// REQUIRES: i < d.models.size().
const llm::ChatModel& modelFor(const Documenter& d, size_t endpoint);

// Per endpoint of d.models: its value of d.endpointSlots, else max(1, d.parallel).
std::vector<int64_t> slotsPerEndpoint(const Documenter& d);

// Sets d.endpointSlots and the pool's slots. REQUIRES: no request to the model running.
void setEndpointSlots(Documenter& d, std::vector<int64_t> slots);

// Saves the store. The encoding is written to a temporary file under the lock; flushing it to
// disk and renaming it into place happen after the lock is released, so worker tasks wait for
// a commit no longer than its encoding takes. Returns once the file is in place.
Status CommitToStore(Documenter& d) KESTRUM_EXCLUDES(d.mutex(), d.commitMu);

// Discovery, Linting, Dependency Resolution and Store Save, stopping at the first failure. The
// loaded store's large texts move to the spill file first (a resume from a later phase moves
// them too; an export and a regeneration leave them in memory, as they read most of them once).
Status AnalyzeProject(Documenter& d);

// The analysis (or, for a start phase above 1, a resume from the stored entities) and then
// the phases numbered startPhase and up. A server's refusal of the credentials ends it after
// the phase in which it came (that phase's commit made) with an error of code kAuthentication
// that names the endpoint.
Status DocumentProject(Documenter& d, int64_t startPhase);

// "1.23s", "4.56ms", "7.89µs": two decimals, no unit above seconds.
std::string formatDuration(std::chrono::nanoseconds d);

} // namespace kestrum::pipeline

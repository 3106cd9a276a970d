#include "pipeline/documenter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "llm/client.h"
#include "llm/context_budget.h"
#include "llm/dry_run_model.h"
#include "llm/endpoint_pool.h"
#include "llm/pooled_model.h"
#include "pipeline/dependency_graph.h"
#include "pipeline/directory_walk.h"
#include "pipeline/spill.h"

namespace kestrum::pipeline {
namespace {

bool isDirectory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// A path that names something other than a directory (following symbolic links).
bool existsAsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A store written before call edges were kept by ID holds only the names: the edges are
// derived from them once it is loaded, so that a resumed run, an export and a regeneration
// link what a fresh analysis links. A fresh analysis resolves them again all the same.
void deriveMissingCallEdges(records::ProjectStore& s) {
  if (!s.Entities) return;
  std::vector<records::EntityPtr> entities;
  bool calls = false;
  for (const auto& [id, e] : *s.Entities) {
    if (!e) continue;
    entities.push_back(e);
    calls = calls || !e->Callees.empty();
  }
  if (!calls || HasCallEdges(entities)) return;
  DeriveCallEdges(entities, s.FileAmbient ? &*s.FileAmbient : nullptr);
  base::logDebug("Derived call edges from stored names", {{"entities", entities.size()}});
}

// Loads the store file or starts a new store; adjusts the project root of a loaded one.
std::shared_ptr<records::ProjectStore> loadOrCreate(Documenter& d) {
  const std::string firstRoot = d.roots.empty() ? "" : d.roots.front();
  auto loaded = d.storeManager->Load();
  if (!loaded.ok()) {
    // A store that is there but cannot be read (permissions, a device error) may be whole:
    // the run must not start afresh and later replace it.
    if (loaded.error().code() == ErrorCode::kIo && existsAsFile(d.storeManager->FilePath())) {
      d.inaccessibleStore = loaded.error();
      return std::make_shared<records::ProjectStore>(records::NewProjectStore(firstRoot));
    }
    base::logDebug("No existing store found or failed to load, creating new store",
                   {{"err", loaded.error()}});
    if (existsAsFile(d.storeManager->FilePath())) {
      d.unreadableStore = loaded.error();
      base::logWarn(
          "Existing store file could not be loaded; it will be moved aside at the next save",
          {{"path", d.storeManager->FilePath()}, {"err", loaded.error()}});
    }
    return std::make_shared<records::ProjectStore>(records::NewProjectStore(firstRoot));
  }
  auto s = std::make_shared<records::ProjectStore>(std::move(loaded).value());
  deriveMissingCallEdges(*s);
  if (!d.roots.empty() && firstRoot != s->ProjectRoot) {
    if (firstRoot != ".") {
      base::logDebug("Updating project root in loaded store",
                     {{"old", s->ProjectRoot}, {"new", firstRoot}});
      s->ProjectRoot = firstRoot;
    } else if (s->ProjectRoot.empty()) {
      s->ProjectRoot = ".";
    }
  }
  return s;
}

// What the run knows of the model's context goes into the store for a later run that cannot
// ask the server; what it does not know leaves the stored figures as they are.
void keepContextFigures(Documenter& d) KESTRUM_REQUIRES(d.mutex()) {
  if (!d.context) return;
  if (const int64_t tokens = d.context->contextTokens(); tokens > 0)
    d.store->ContextTokens = tokens;
  if (const double rate = d.context->bytesPerToken(); rate < llm::ContextBudget::kBytesPerToken) {
    d.store->BytesPerToken = rate;
  }
}

Status setAsideUnreadableStore(Documenter& d) KESTRUM_REQUIRES(d.mutex()) {
  // Every copy is kept: a second unreadable file gets the next free ".unreadable.N" name.
  auto to = d.storeManager->MoveAside();
  if (!to.ok()) return to.error();
  d.unreadableStore.reset();
  if (!to->empty()) {
    base::logWarn("Moved unreadable store file aside",
                  {{"path", d.storeManager->FilePath()}, {"moved_to", *to}});
  }
  return {};
}

} // namespace

std::unique_ptr<Documenter> New(const std::vector<std::string>& roots,
                                std::shared_ptr<const store::Manager> storeManager,
                                std::shared_ptr<const analysis::Parser> parser,
                                std::vector<std::shared_ptr<llm::Client>> clients,
                                std::shared_ptr<const llm::Config> cfg, int64_t parallel) {
  auto d = std::make_unique<Documenter>();
  // A root named twice, or also through a link, is walked once, under its first name.
  std::set<std::string> resolvedRoots;
  for (const auto& r : roots) {
    if (isDirectory(r) && resolvedRoots.insert(resolvedPath(r)).second) d->roots.push_back(r);
  }
  d->storeManager = std::move(storeManager);
  d->store = loadOrCreate(*d);
  {
    Documenter::Lock lock(*d);
    d->saved.holds = holdingsOf(*d->store);
  }
  d->spill = openSpill(*d->storeManager);
  d->parser = std::move(parser);
  d->llm = std::move(clients);
  d->cfg = std::move(cfg);
  d->parallel = parallel;
  if (!d->llm.empty()) {
    d->pool = llm::makePool(d->llm);
    d->models = llm::pooledModels(d->pool, d->llm);
    d->pool->setSlots(slotsPerEndpoint(*d));
  }
  d->stages = defaultStageOperations();
  return d;
}

const llm::ChatModel& modelFor(const Documenter& d, size_t endpoint) {
  // Stateless: one of each serves every run of the process.
  static const llm::DryRunModel quiet(false);
  static const llm::DryRunModel verbose(true);
  if (d.DryRun) return d.Verbose ? verbose : quiet;
  return *d.models.at(endpoint);
}

std::vector<int64_t> slotsPerEndpoint(const Documenter& d) {
  std::vector<int64_t> slots;
  for (size_t i = 0; i < d.models.size(); ++i) {
    slots.push_back(
        std::max<int64_t>(1, i < d.endpointSlots.size() ? d.endpointSlots[i] : d.parallel));
  }
  return slots;
}

void setEndpointSlots(Documenter& d, std::vector<int64_t> slots) {
  d.endpointSlots = std::move(slots);
  if (d.pool) d.pool->setSlots(slotsPerEndpoint(d));
}

Status CommitToStore(Documenter& d) {
  base::MutexLock ordered(d.commitMu);
  SavedState snapshot;
  auto written = [&]() -> Result<store::PendingSave> {
    Documenter::Lock lock(d);
    // Counted under the lock: worker tasks may be changing the store while a commit runs.
    const size_t count = d.store->Entities ? d.store->Entities->size() : 0;
    base::logDebug("Saving project store to binary file", {{"entities", count}});
    if (d.inaccessibleStore) return *d.inaccessibleStore;
    if (d.unreadableStore) {
      if (Status moved = setAsideUnreadableStore(d); !moved.ok()) return moved.error();
    }
    keepContextFigures(d);
    // What this snapshot holds, for the run's report once it is in place.
    snapshot = SavedState{holdingsOf(*d.store), d.tallies, true};
    return d.storeManager->Write(*d.store);
  }();
  Status saved = written.ok() ? written->Finish() : Status(written.error());
  Documenter::Lock lock(d);
  d.lastSaveFailed = !saved.ok();
  if (saved.ok()) d.saved = snapshot;
  return saved;
}

} // namespace kestrum::pipeline

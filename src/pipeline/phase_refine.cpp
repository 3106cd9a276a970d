#include "pipeline/phase_refine.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "llm/prompt_render.h"
#include "llm/query.h"
#include "pipeline/exchange.h"
#include "pipeline/phase_item.h"
#include "pipeline/phase_status.h"
#include "pipeline/progress.h"
#include "pipeline/reuse.h"
#include "pipeline/scheduler.h"

namespace kestrum::pipeline {
namespace {

constexpr const char* kStage = "Phase 2: Refinement";

// Entity ID to its entity: the first in allEntities order when one entity was found twice.
// Callers and callees are linked by ID (CallerIDs, CalleeIDs), so that an entity's context is
// the entities its calls were resolved to, never a namesake in another file.
using IDTable = std::unordered_map<int64_t, records::EntityPtr>;

struct Context {
  Documenter& d;
  IDTable byID;
  std::string system;
  std::string refine;
};

IDTable buildIDTable(const std::vector<records::EntityPtr>& entities) {
  IDTable table;
  for (const auto& e : entities)
    table.try_emplace(e->ID, e);
  return table;
}

// Copies of the entities of `ids`, for a prompt. REQUIRES: `mu` held (other tasks write them).
std::vector<records::EntityData> copiesOf(const IDTable& table, const std::vector<int64_t>& ids) {
  std::vector<records::EntityData> out;
  for (int64_t id : ids) {
    if (auto it = table.find(id); it != table.end()) out.push_back(contextCopy(*it->second));
  }
  return out;
}

// What a refinement is made from. REQUIRES: `mu` held while tasks run.
std::string refineInputOf(const IDTable& byID, const records::EntityData& e) {
  return reuse::refineInput(e, copiesOf(byID, e.CallerIDs), copiesOf(byID, e.CalleeIDs));
}

llm::EntityPromptData promptData(Context& c, const records::EntityData& e) {
  llm::EntityPromptData data;
  {
    Documenter::Lock lock(c.d);
    data.Context.Callers = copiesOf(c.byID, e.CallerIDs);
    data.Context.Callees = copiesOf(c.byID, e.CalleeIDs);
  }
  // Only this entity's own task writes it during the stage.
  data.Context.Target = contextCopy(e); // no prompt shows its interactions
  data.Context.EntityTypeDisplay = e.EntityType;
  data.Context.KestrumAdvice = e.Phase1Summary.value_or("");
  data.Context.Phase1Warnings = e.Phase1Warnings;
  data.CurrentSummary = data.Context.KestrumAdvice;
  return data;
}

ItemOutcome refine(Context& c, records::EntityData& e, const llm::ChatModel& model) {
  const llm::EntityPromptData data = promptData(c, e);
  auto render = [&](size_t budget) { return llm::FitEntityPrompt(c.refine, data, budget); };
  Exchange x;
  x.stage = kStage;
  x.interactions = [&]() -> Interactions& { return e.Interactions; };
  x.store = [&](Answer& a) {
    reuse::remember(*c.d.store, reuse::refineKey(e.ID), refineInputOf(c.byID, e));
    e.RefinedSummary = a.reply.Text;
    e.RefinedWarnings = std::move(a.warnings);
  };
  return exchangeItem(c.d, x, askFitted(c.d, model, "entity " + e.Name, c.system, render),
                      {"entity", e.Name});
}

constexpr ItemMessages kMessages{"Refining entity", "Refinement failed", "Completed refinement"};

void refineTask(Context& c, int64_t position, records::EntityData& e, const llm::ChatModel& model) {
  const base::LogField item[] = {{"name", e.Name}, {"path", e.Metadata.Filepath}};
  runPhaseItem(c.d, 2, kMessages, position, item, [&] { return refine(c, e, model); });
}

// The whole refinement prompt of an entity, as if the context had no limit; empty when it
// cannot be rendered. REQUIRES: no task runs.
std::string wholePrompt(Context& c, const records::EntityData& e) {
  auto rendered = llm::FitEntityPrompt(c.refine, promptData(c, e), 0);
  return rendered.ok() ? std::move(rendered->text) : std::string();
}

// The entities to query. An entity whose whole prompt is that of an already refined one (the
// same entity found again, or moved with its neighbours) takes that summary here instead (in
// a dry run it is only counted); a shared body alone lends nothing, since the prompt also
// shows the entity's name and neighbours. Runs before any task. `reused` counts the entities
// that keep or take a refined summary.
std::vector<records::EntityPtr> buildWorkList(Context& c, bool dryRun, int64_t& reused) {
  records::ProjectStore& s = *c.d.store;
  const std::vector<records::EntityPtr>& entities = c.d.allEntities;
  // Only refinements whose input is unchanged are lent.
  std::vector<records::EntityPtr> standing, asked;
  for (const auto& e : entities) {
    if (isFileOrFolder(*e)) {
      base::logDebug("Skipping entity (file/folder)", {{"name", e->Name}, {"id", e->ID}});
    } else if (reuse::stands(s, reuse::refineKey(e->ID), refineInputOf(c.byID, *e),
                             hasText(e->RefinedSummary), true)) {
      base::logDebug("Skipping entity (already refined)", {{"name", e->Name}, {"id", e->ID}});
      standing.push_back(e);
      ++reused;
    } else {
      asked.push_back(e);
    }
  }
  // Prompts are rendered only where a body is shared: two identical prompts show one body.
  std::unordered_set<std::string_view> askedBodies;
  for (const auto& e : asked) {
    if (!e->BodyHash.empty()) askedBodies.insert(e->BodyHash);
  }
  std::unordered_map<std::string, std::string> refinedByPrompt;
  for (const auto& e : standing) {
    if (askedBodies.count(e->BodyHash) == 0) continue;
    if (std::string prompt = wholePrompt(c, *e); !prompt.empty()) {
      refinedByPrompt.emplace(std::move(prompt), *e->RefinedSummary);
    }
  }
  std::vector<records::EntityPtr> work;
  for (const auto& e : asked) {
    auto same = refinedByPrompt.end();
    if (!refinedByPrompt.empty() && !e->BodyHash.empty())
      same = refinedByPrompt.find(wholePrompt(c, *e));
    if (same != refinedByPrompt.end()) {
      base::logDebug("Skipping entity (duplicate body)",
                     {{"name", e->Name}, {"id", e->ID}, {"duplicate_of", same->second}});
      if (!dryRun) {
        e->RefinedSummary = same->second;
        reuse::remember(s, reuse::refineKey(e->ID), refineInputOf(c.byID, *e));
      }
      ++reused;
      continue;
    }
    work.push_back(e);
  }
  return work;
}

} // namespace

Status KestrumStage(Documenter& d) {
  if (d.allEntities.empty()) return {};
  Context c{d, buildIDTable(d.allEntities), promptText(d, "system_prompt"),
            promptText(d, "entity_refine_prompt")};
  int64_t reused = 0;
  const std::vector<records::EntityPtr> work = buildWorkList(c, d.DryRun, reused);
  countReused(d, 2, reused);
  countQueued(d, 2, static_cast<int64_t>(work.size()));
  if (work.empty()) return {};
  setProgressCounts(d, 0, static_cast<int64_t>(work.size()));
  ProgressScope progress(d, "Phase 2: Refine");
  RunParallel(d, work, [&](int64_t p, const records::EntityPtr& e, const llm::ChatModel& model) {
    refineTask(c, p, *e, model);
  });
  return {};
}

} // namespace kestrum::pipeline

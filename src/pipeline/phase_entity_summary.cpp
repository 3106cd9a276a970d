#include "pipeline/phase_entity_summary.h"

#include <string>

#include "base/log.h"
#include "llm/prompt_render.h"
#include "llm/query.h"
#include "pipeline/dependency_graph.h"
#include "pipeline/exchange.h"
#include "pipeline/fitted_query.h"
#include "pipeline/phase_item.h"
#include "pipeline/phase_status.h"
#include "pipeline/progress.h"
#include "pipeline/reuse.h"
#include "pipeline/scheduler.h"

namespace kestrum::pipeline {
namespace {

constexpr const char* kStage = "Phase 1: Summary";

struct Prompts {
  std::string system;
  std::string entity;
};

bool hasStoredSummary(const records::ProjectStore& s, const records::EntityData& e) {
  if (!s.Entities) return false;
  auto it = s.Entities->find(e.ID);
  return it != s.Entities->end() && it->second && hasText(it->second->Phase1Summary);
}

llm::EntityPromptData promptData(const records::ProjectStore& s, const records::EntityData& e) {
  llm::EntityPromptData data;
  data.Context.Target = contextCopy(e); // no prompt shows its interactions
  data.Context.EntityTypeDisplay = e.EntityType.empty() ? "function" : e.EntityType;
  data.Context.LintIssues = lintIssuesWithin(s, e);
  return data;
}

// The prompt within `budget` bytes.
Result<llm::FittedPrompt> fittedPrompt(const records::ProjectStore& s, const records::EntityData& e,
                                       const std::string& tmpl, size_t budget) {
  return llm::FitEntityPrompt(tmpl, promptData(s, e), budget);
}

// What a summary is made from: its prompt rendered whole, whatever the context makes of it.
std::string summaryInput(const records::ProjectStore& s, const records::EntityData& e,
                         const Prompts& prompts) {
  auto prompt = fittedPrompt(s, e, prompts.entity, 0);
  return prompt.ok() ? prompt->text : "";
}

// A stored summary stands while the prompt that made it renders the same, the context's size
// aside. One stored by an older version, keyed by the prompt as the context reduced it, stands
// while that renders the same.
bool summaryStands(Documenter& d, const records::EntityData& e, const Prompts& prompts) {
  return reuse::stands(*d.store, reuse::entityKey(e.ID), summaryInput(*d.store, e, prompts),
                       hasStoredSummary(*d.store, e), true, [&] {
                         auto reduced = fittedPrompt(*d.store, e, prompts.entity,
                                                     promptBudget(d, prompts.system));
                         return reduced.ok() ? reduced->text : "";
                       });
}

// Renders, asks and stores a usable answer; anything else leaves the entity as it was.
ItemOutcome summarize(Documenter& d, const Prompts& prompts, records::EntityData& e,
                      const llm::ChatModel& model) {
  if (d.OnEntityUpdate) d.OnEntityUpdate(e.ID);
  auto render = [&](size_t budget) { return fittedPrompt(*d.store, e, prompts.entity, budget); };
  const std::string input = summaryInput(*d.store, e, prompts);
  Exchange x;
  x.stage = kStage;
  x.interactions = [&]() -> Interactions& { return e.Interactions; };
  x.store = [&](Answer& a) {
    reuse::remember(*d.store, reuse::entityKey(e.ID), input);
    e.Phase1Summary = a.reply.Text;
    e.Phase1Warnings = std::move(a.warnings);
    e.Performance = a.reply.Performance;
  };
  return exchangeItem(d, x, askFitted(d, model, "entity " + e.Name, prompts.system, render),
                      {"entity", e.Name});
}

constexpr ItemMessages kMessages{"Processing entity", "Entity summary failed", "Completed entity"};

void entityTask(Documenter& d, const Prompts& prompts, int64_t position, records::EntityData& e,
                const llm::ChatModel& model) {
  const base::LogField item[] = {{"name", e.Name}, {"path", e.Metadata.Filepath}};
  runPhaseItem(d, 1, kMessages, position, item, [&] { return summarize(d, prompts, e, model); });
}

} // namespace

std::vector<records::LintIssue> lintIssuesWithin(const records::ProjectStore& s,
                                                 const records::EntityData& e) {
  std::vector<records::LintIssue> out;
  if (!s.LintIssues) return out;
  auto it = s.LintIssues->find(e.Metadata.Filepath);
  if (it == s.LintIssues->end()) return out;
  for (const auto& issue : it->second) {
    if (issue.Line >= e.Metadata.StartLine && issue.Line <= e.Metadata.EndLine) {
      out.push_back(issue);
    }
  }
  return out;
}

Status EntitySummaryStage(Documenter& d) {
  const std::vector<records::EntityPtr> ordered = TopologicalSort(d.allEntities);
  std::vector<records::EntityPtr> work;
  int64_t reused = 0;
  const Prompts prompts{promptText(d, "system_prompt"), promptText(d, "entity_summary_prompt")};
  for (const auto& e : ordered) {
    if (isFileOrFolder(*e)) continue;
    if (summaryStands(d, *e, prompts)) {
      ++reused;
      continue;
    }
    work.push_back(e);
  }
  countReused(d, 1, reused);
  countQueued(d, 1, static_cast<int64_t>(work.size()));
  if (work.empty()) {
    setProgressCounts(d, 0, 0);
    return {};
  }
  // Done and total count the same items: a resumed run starts at the entities it keeps.
  setProgressCounts(d, reused, reused + static_cast<int64_t>(work.size()));
  ProgressScope progress(d, kStage);
  RunParallel(d, work, [&](int64_t p, const records::EntityPtr& e, const llm::ChatModel& model) {
    entityTask(d, prompts, p, *e, model);
  });
  return {};
}

} // namespace kestrum::pipeline

#include "pipeline/phase_entity_summary.h"

#include <set>
#include <string>

#include "base/log.h"
#include "llm/prompt_render.h"
#include "llm/query.h"
#include "pipeline/answer_pool.h"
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

// How the prompt places the entity's lint findings: within its body (1 = the body's first
// line), so lines added or removed above the entity leave its prompt as it was; or, as older
// versions did, at their lines in the file.
enum class FindingLines { kInBody, kInFile };

llm::EntityPromptData promptData(const records::ProjectStore& s, const records::EntityData& e,
                                 FindingLines lines = FindingLines::kInBody) {
  llm::EntityPromptData data;
  data.Context.Target = contextCopy(e); // no prompt shows its interactions
  data.Context.EntityTypeDisplay = e.EntityType.empty() ? "function" : e.EntityType;
  data.Context.LintIssues =
      lines == FindingLines::kInBody ? lintIssuesInBody(s, e) : lintIssuesWithin(s, e);
  return data;
}

// The prompt within `budget` bytes.
Result<llm::FittedPrompt> fittedPrompt(const records::ProjectStore& s, const records::EntityData& e,
                                       const std::string& tmpl, size_t budget,
                                       FindingLines lines = FindingLines::kInBody) {
  return llm::FitEntityPrompt(tmpl, promptData(s, e, lines), budget);
}

// What a summary is made from: its prompt rendered whole, whatever the context makes of it.
std::string summaryInput(const records::ProjectStore& s, const records::EntityData& e,
                         const Prompts& prompts, FindingLines lines = FindingLines::kInBody) {
  auto prompt = fittedPrompt(s, e, prompts.entity, 0, lines);
  return prompt.ok() ? prompt->text : "";
}

// A stored summary stands while the prompt that made it renders the same, the context's size
// aside. One stored by an older version stands while the prompt renders as that version
// rendered it: reduced to the context, or with its findings at their lines in the file.
bool summaryStands(Documenter& d, const records::EntityData& e, const Prompts& prompts,
                   const std::string& input) {
  const std::string key = reuse::entityKey(e.ID);
  const bool has = hasStoredSummary(*d.store, e);
  if (reuse::stands(*d.store, key, input, has, true, [&] {
        auto reduced = fittedPrompt(*d.store, e, prompts.entity, promptBudget(d, prompts.system));
        return reduced.ok() ? reduced->text : "";
      })) {
    return true;
  }
  if (lintIssuesWithin(*d.store, e).empty()) return false;
  return reuse::stands(*d.store, key, input, has, true,
                       [&] { return summaryInput(*d.store, e, prompts, FindingLines::kInFile); });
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

// Entities of `work` whose prompt was answered before, for another record or one this run's
// scan removed, take that answer and its warnings and leave `work` (in a dry run they are only
// counted). Returns their number.
int64_t takeAnswered(Documenter& d, std::vector<records::EntityPtr>& work,
                     const std::vector<std::string>& inputs) {
  std::vector<std::string> hashes;
  hashes.reserve(inputs.size());
  for (const auto& input : inputs)
    hashes.push_back(input.empty() ? std::string() : reuse::hashOf(input));
  const std::set<std::string> wanted(hashes.begin(), hashes.end());
  const AnswerPool pool = entityAnswers(*d.store, d.retired, wanted);
  if (pool.empty()) return 0;
  std::vector<records::EntityPtr> left;
  int64_t taken = 0;
  for (size_t i = 0; i < work.size(); ++i) {
    const PaidAnswer* answer = hashes[i].empty() ? nullptr : pool.find(hashes[i]);
    if (answer == nullptr) {
      left.push_back(work[i]);
      continue;
    }
    ++taken;
    if (d.DryRun) continue;
    records::EntityData& e = *work[i];
    e.Phase1Summary = answer->summary;
    e.Phase1Warnings = answer->warnings;
    reuse::record(*d.store, reuse::entityKey(e.ID), hashes[i]);
  }
  work = std::move(left);
  if (taken > 0) logTakenAnswers(1, taken);
  return taken;
}

constexpr ItemMessages kMessages{"Processing entity", "Entity summary failed", "Completed entity"};

void entityTask(Documenter& d, const Prompts& prompts, int64_t position, records::EntityData& e,
                const llm::ChatModel& model) {
  const base::LogField item[] = {{"name", e.Name}, {"path", e.Metadata.Filepath}};
  runPhaseItem(d, 1, kMessages, position, item, [&] { return summarize(d, prompts, e, model); });
}

} // namespace

std::vector<records::LintIssue> lintIssuesInBody(const records::ProjectStore& s,
                                                 const records::EntityData& e) {
  std::vector<records::LintIssue> out = lintIssuesWithin(s, e);
  for (auto& issue : out)
    issue.Line = issue.Line - e.Metadata.StartLine + 1;
  return out;
}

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
  std::vector<std::string> inputs; // the prompt of each entity of `work`
  int64_t reused = 0;
  const Prompts prompts{promptText(d, "system_prompt"), promptText(d, "entity_summary_prompt")};
  for (const auto& e : ordered) {
    if (isFileOrFolder(*e)) continue;
    std::string input = summaryInput(*d.store, *e, prompts);
    if (summaryStands(d, *e, prompts, input)) {
      ++reused;
      continue;
    }
    work.push_back(e);
    inputs.push_back(std::move(input));
  }
  reused += takeAnswered(d, work, inputs);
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

#include "pipeline/phase_project.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/path.h"
#include "llm/prompt_data.h"
#include "llm/prompt_render.h"
#include "llm/query.h"
#include "pipeline/exchange.h"
#include "pipeline/fitted_query.h"
#include "pipeline/interrupt.h"
#include "pipeline/phase_status.h"
#include "pipeline/progress.h"
#include "pipeline/reuse.h"
#include "pipeline/summary_parts.h"

namespace kestrum::pipeline {
namespace {

constexpr size_t kTopNames = 15;

struct Gathered {
  std::vector<llm::File> files;
  std::map<std::string, std::string> folders;
  std::vector<records::EntityData> rootFiles;
};

std::string rootName(const Documenter& d) { return d.roots.empty() ? "." : d.roots.front(); }

// A coverage as the audit shows it: to one decimal ("74.4", not "74.36570428696413"), which
// says as much in a third of the tokens, each file's heading repeating it.
double shownCoverage(double percent) { return std::round(percent * 10) / 10; }

Gathered gather(const Documenter& d, const std::string& root) {
  Gathered g;
  const records::ProjectStore& s = *d.store;
  if (s.FileSummaries) {
    for (const auto& [path, fs] : *s.FileSummaries) {
      if (fs && isAnswer(fs->Summary))
        g.files.push_back(llm::File{path, fs->Summary, shownCoverage(fs->Coverage)});
    }
  }
  if (s.FolderSummaries) {
    for (const auto& [path, fs] : *s.FolderSummaries)
      g.folders[path] = fs ? fs->Summary : "";
  }
  for (const auto& e : d.allEntities) {
    const std::string dir = base::dirPart(e->Metadata.Filepath);
    if (dir == "." || dir == root) g.rootFiles.push_back(contextCopy(*e));
  }
  return g;
}

// The folder summaries, then the file summaries, as the sections of the audit.
std::vector<Section> sectionsOf(const Gathered& g) {
  std::vector<Section> out;
  for (const auto& [path, summary] : g.folders)
    out.push_back(Section{path, summary, false, 0});
  for (const auto& f : g.files)
    out.push_back(Section{f.Path, f.Summary, true, f.Coverage});
  return out;
}

// The project prompt over some sections. A part's prompt keeps the metrics but leaves the
// root files and the redundancy, dependency and warning texts to the final prompt.
RenderSections projectRender(const std::string& tmpl, const llm::ProjectPromptData& base) {
  return
      [&tmpl, &base](const std::vector<Section>& sections, bool part,
                     std::vector<std::string> notes, size_t budget) -> Result<llm::FittedPrompt> {
        llm::ProjectPromptData data = base;
        data.Folders.clear();
        data.FileSummaries.clear();
        for (const auto& s : sections) {
          if (s.file) {
            data.FileSummaries.push_back(llm::File{s.label, s.text, s.coverage});
          } else {
            data.Folders.push_back(llm::FolderWithContext{s.label, s.text});
          }
        }
        if (part) {
          data.RootFiles.clear();
          data.RedundancyHighlights.clear();
          data.TopDependencies.clear();
          data.WarningAggregation.clear();
        }
        return llm::FitProjectPrompt(tmpl, std::move(data), budget, std::move(notes));
      };
}

// The prompt data of the whole audit, as PrepareOverallSummaryPrompt fills it.
llm::ProjectPromptData projectData(const Documenter& d, const Gathered& g,
                                   const std::string& root) {
  llm::ProjectPromptData data = llm::ProjectFigures(projectMetrics(d.allEntities),
                                                    static_cast<int64_t>(g.folders.size()), root);
  data.RootFiles = g.rootFiles;
  data.TopDependencies = topDependenciesText(d.allEntities);
  data.WarningAggregation = warningText(d.allEntities);
  return data;
}

// The new overall summary, or nothing when the query failed or the run is a dry run. The audit
// keeps no interactions and no warnings.
std::optional<std::string> ask(Documenter& d, const std::vector<Section>& sections,
                               const RenderSections& render, const std::string& root) {
  std::optional<std::string> summary;
  std::string reduction;
  Exchange x;
  x.store = [&](Answer& a) {
    summary = a.reply.Text;
    reduction = a.prompt.reduction;
  };
  const ItemOutcome outcome =
      exchangeItem(d, x,
                   askSections(d, modelFor(d, 0), "project " + root, promptText(d, "system_prompt"),
                               sections, render),
                   {"project", root});
  countOutcome(d, 5, outcome);
  if (outcome != ItemOutcome::kAnswered) return std::nullopt;
  if (!reduction.empty()) {
    base::logWarn("Project audit made from a reduced prompt",
                  {{"root", root}, {"reduction", reduction}});
  }
  base::logInfo("Completed project kestrumation", {{"root", root}});
  return summary;
}

} // namespace

std::string topDependenciesText(const std::vector<records::EntityPtr>& entities) {
  std::map<std::string, int64_t> counts;
  for (const auto& e : entities) {
    for (const auto& callee : e->Callees)
      ++counts[callee];
  }
  if (counts.empty()) return "";
  std::vector<std::pair<std::string, int64_t>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out = "Top called entities:\n";
  for (size_t i = 0; i < ranked.size() && i < kTopNames; ++i) {
    out += fmt::format("  - {} (called by {} entities)\n", ranked[i].first, ranked[i].second);
  }
  return out;
}

std::string warningText(const std::vector<records::EntityPtr>& entities) {
  std::map<std::string, int64_t> counts;
  for (const auto& e : entities) {
    for (const auto& w : e->RefinedWarnings)
      ++counts[w.Type];
    for (const auto& w : e->Phase1Warnings)
      ++counts[w.Type];
  }
  std::string out;
  for (const auto& [type, n] : counts)
    out += fmt::format("  - {}: {}\n", type, n);
  return out;
}

records::AnalysisReport projectMetrics(const std::vector<records::EntityPtr>& entities) {
  records::AnalysisReport r;
  std::set<std::string> files;
  std::map<std::string, int64_t> languages;
  for (const auto& e : entities) {
    if (isFileOrFolder(*e)) continue;
    files.insert(e->Metadata.Filepath);
    ++r.TotalEntities;
    r.TotalLOC += e->Metadata.EndLine - e->Metadata.StartLine + 1;
    const bool refined = e->RefinedSummary && !e->RefinedSummary->empty();
    const bool first = e->Phase1Summary && !e->Phase1Summary->empty();
    if (refined || first) ++r.DocumentedEntities;
    ++languages[e->Metadata.Language.empty() ? "unknown" : e->Metadata.Language];
  }
  r.TotalFiles = static_cast<int64_t>(files.size());
  r.LanguageBreakdown = std::move(languages);
  return r;
}

Status CalculateProjectMetrics(Documenter& d, const std::string& summary) {
  records::AnalysisReport r = projectMetrics(d.allEntities);
  r.OverallSummary = summary;
  // Under the lock: a commit made on a stop may be encoding the store when the answer comes.
  Documenter::Lock lock(d);
  d.store->Analysis = std::move(r);
  return {};
}

Status SummarizeProject(Documenter& d) {
  const std::string root = rootName(d);
  const Gathered g = gather(d, root);
  // The audit of an earlier run stands until a new one is answered.
  const std::string previous = d.store->Analysis.OverallSummary;
  if (d.models.empty() || g.files.empty()) return CalculateProjectMetrics(d, previous);
  ProgressScope progress(d, "Phase 5: Project");
  base::logInfo("Processing project kestrumation", {{"root", root}});
  const std::string tmpl = promptText(d, "project_kestrum_prompt");
  const llm::ProjectPromptData data = projectData(d, g, root);
  const std::vector<Section> sections = sectionsOf(g);
  const RenderSections render = projectRender(tmpl, data);
  // What the audit is made from: its prompt rendered whole, whether or not the context makes
  // it in parts.
  auto prompt = partsInput(sections, render, 0);
  if (!prompt.ok()) {
    base::logError("Project prompt template failed", {{"root", root}, {"err", prompt.error()}});
    return prompt.error();
  }
  if (isBlank(*prompt)) {
    base::logWarn("Empty project prompt generated", {{"root", root}});
    return Error("empty project prompt");
  }
  // Older versions keyed it by the prompts as the context reduced them or made them in parts.
  auto earlier = [&] {
    auto reduced = partsInput(sections, render, promptBudget(d, promptText(d, "system_prompt")));
    return reduced.ok() ? *reduced : "";
  };
  if (reuse::stands(*d.store, reuse::projectKey(), *prompt, !previous.empty(), false, earlier)) {
    countReused(d, 5, 1);
    return CalculateProjectMetrics(d, previous);
  }
  countQueued(d, 5, 1);
  // The answer is stored by CalculateProjectMetrics: both inside one unit of work.
  WorkGuard guard;
  countStarted(d, 5);
  const std::optional<std::string> summary = ask(d, sections, render, root);
  if (summary) {
    Documenter::Lock lock(d);
    reuse::remember(*d.store, reuse::projectKey(), *prompt);
  }
  return CalculateProjectMetrics(d, summary.value_or(previous));
}

} // namespace kestrum::pipeline

#include "pipeline/phase_project.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/path.h"
#include "llm/prompt_data.h"
#include "llm/prompt_render.h"
#include "llm/query.h"
#include "pipeline/interrupt.h"
#include "pipeline/phase_status.h"
#include "pipeline/progress.h"
#include "pipeline/reuse.h"

namespace kestrum::pipeline {
namespace {

constexpr size_t kPairLines = 20;
constexpr size_t kTopNames = 15;

struct Gathered {
  std::vector<llm::File> files;
  std::map<std::string, std::string> folders;
  std::vector<store::EntityData> rootFiles;
};

std::string rootName(const Documenter& d) { return d.roots.empty() ? "." : d.roots.front(); }

Gathered gather(const Documenter& d, const std::string& root) {
  Gathered g;
  const store::ProjectStore& s = *d.store;
  if (s.FileSummaries) {
    for (const auto& [path, fs] : *s.FileSummaries) {
      if (fs && isAnswer(fs->Summary))
        g.files.push_back(llm::File{path, fs->Summary, fs->Coverage});
    }
  }
  if (s.FolderSummaries) {
    for (const auto& [path, fs] : *s.FolderSummaries)
      g.folders[path] = fs ? fs->Summary : "";
  }
  for (const auto& e : d.allEntities) {
    const std::string dir = base::dirPart(e->Metadata.Filepath);
    if (dir == "." || dir == root) g.rootFiles.push_back(*e);
  }
  return g;
}

std::string entityName(const store::ProjectStore& s, int64_t id) {
  if (!s.Entities) return "?";
  auto it = s.Entities->find(id);
  return it == s.Entities->end() || !it->second ? "?" : it->second->Name;
}

// printf's "%.0f": correctly rounded, as the C library does it.
std::string wholePercent(double similarity) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", similarity * 100);
  return buf;
}

// The new overall summary, or nothing when the query failed or the run is a dry run.
std::optional<std::string> ask(Documenter& d, const std::string& prompt, const std::string& root) {
  auto reply = llm::queryLLM(queryOptions(d, "project " + root), *d.llm.front(), prompt,
                             promptText(d, "system_prompt"));
  if (!reply.ok()) {
    base::logWarn("LLM query failed", {{"project", root}, {"err", reply.error()}});
    countOutcome(d, 5, ItemOutcome::kFailed);
    return std::nullopt;
  }
  if (d.DryRun) {
    countOutcome(d, 5, ItemOutcome::kValidated);
    return std::nullopt;
  }
  countOutcome(d, 5, ItemOutcome::kAnswered);
  base::logInfo("Completed project kestrumation", {{"root", root}});
  return reply->Text;
}

} // namespace

std::string redundancyText(const store::ProjectStore& s) {
  if (s.Dependencies.empty()) return "";
  std::string out = fmt::format("Found {} similar entity pairs:\n", s.Dependencies.size());
  for (size_t i = 0; i < s.Dependencies.size() && i < kPairLines; ++i) {
    const store::SimilarityPair& p = s.Dependencies[i];
    out += fmt::format("  - {} <-> {} ({}% similar, distance={})\n", entityName(s, p.EntityA),
                       entityName(s, p.EntityB), wholePercent(p.Similarity), p.Distance);
  }
  return out;
}

std::string topDependenciesText(const std::vector<store::EntityPtr>& entities) {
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

std::string warningText(const std::vector<store::EntityPtr>& entities) {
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

store::AnalysisReport projectMetrics(const std::vector<store::EntityPtr>& entities) {
  store::AnalysisReport r;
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
  store::AnalysisReport r = projectMetrics(d.allEntities);
  r.OverallSummary = summary;
  d.store->Analysis = std::move(r);
  return {};
}

Status SummarizeProject(Documenter& d) {
  const std::string root = rootName(d);
  const Gathered g = gather(d, root);
  // The audit of an earlier run stands until a new one is answered.
  const std::string previous = d.store->Analysis.OverallSummary;
  if (d.llm.empty() || g.files.empty()) return CalculateProjectMetrics(d, previous);
  ProgressScope progress(d, "Phase 5: Project");
  base::logInfo("Processing project kestrumation", {{"root", root}});
  auto prompt = llm::PrepareOverallSummaryPrompt(
      promptText(d, "project_kestrum_prompt"), root, g.files, g.folders,
      projectMetrics(d.allEntities), g.rootFiles, redundancyText(*d.store),
      topDependenciesText(d.allEntities), warningText(d.allEntities));
  if (!prompt.ok()) {
    base::logError("Project prompt template failed", {{"root", root}, {"err", prompt.error()}});
    return prompt.error();
  }
  if (isBlank(*prompt)) {
    base::logWarn("Empty project prompt generated", {{"root", root}});
    return Error("empty project prompt");
  }
  if (reuse::stands(*d.store, reuse::projectKey(), *prompt, !previous.empty(), false)) {
    countReused(d, 5, 1);
    return CalculateProjectMetrics(d, previous);
  }
  // The answer is stored by CalculateProjectMetrics: both inside one unit of work.
  WorkGuard guard;
  const std::optional<std::string> summary = ask(d, *prompt, root);
  if (summary) reuse::remember(*d.store, reuse::projectKey(), *prompt);
  return CalculateProjectMetrics(d, summary.value_or(previous));
}

} // namespace kestrum::pipeline

#include "pipeline/phase_folder_summary.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "llm/prompt_render.h"
#include "llm/query.h"
#include "pipeline/answer_pool.h"
#include "pipeline/exchange.h"
#include "pipeline/fitted_query.h"
#include "pipeline/phase_item.h"
#include "pipeline/phase_status.h"
#include "pipeline/progress.h"
#include "pipeline/reuse.h"
#include "pipeline/scheduler.h"
#include "pipeline/summary_parts.h"

namespace kestrum::pipeline {
namespace {

constexpr const char* kStage = "Phase 4: Folders";

struct Context {
  Documenter& d;
  const std::map<std::string, records::FileSummaryPtr>* files = nullptr;
  std::string system;
  std::string folderTemplate;
};

int64_t elementCount(const std::string& path) {
  if (path == ".") return 0;
  int64_t n = 0;
  for (const auto& piece : base::splitString(path, "/"))
    n += piece.empty() ? 0 : 1;
  return n;
}

// The folder's files: every file summary whose parent directory is the folder, in path order.
std::vector<Section> folderFiles(const Context& c, const std::string& folder) {
  std::vector<Section> out;
  if (c.files == nullptr) return out;
  for (const auto& [path, summary] : *c.files) {
    if (base::dirPart(path) != folder) continue;
    Section file;
    file.label = base::basePart(path);
    file.text = summary ? summary->Summary : std::string();
    out.push_back(std::move(file));
  }
  return out;
}

// Renders the folder prompt over some of its files (or part summaries).
RenderSections folderRender(const Context& c, const std::string& folder) {
  return [&c, folder](const std::vector<Section>& sections, bool, std::vector<std::string> notes,
                      size_t budget) -> Result<llm::FittedPrompt> {
    llm::FolderPromptData data;
    data.Path = folder;
    for (const auto& section : sections) {
      records::EntityData file;
      file.Name = section.label;
      file.RefinedSummary = section.text;
      data.Files.push_back(std::move(file));
    }
    data.Depth = folderDepth(c.d.store->ProjectRoot, folder);
    return llm::FitFolderPrompt(c.folderTemplate, std::move(data), budget, std::move(notes));
  };
}

// REQUIRES: `mu` held.
records::FolderSummary& folderRecord(records::ProjectStore& s, const std::string& folder) {
  if (!s.FolderSummaries) s.FolderSummaries.emplace();
  records::FolderSummaryPtr& record = (*s.FolderSummaries)[folder];
  if (!record) record = std::make_shared<records::FolderSummary>();
  return *record;
}

// What the folder's summary is made from now: its prompt rendered whole, whether or not the
// context makes it in parts; reuse keys on it.
Result<std::string> folderInput(const Context& c, const std::string& folder) {
  auto input = partsInput(folderFiles(c, folder), folderRender(c, folder), 0);
  if (!input.ok()) {
    base::logError("Folder prompt template failed", {{"folder", folder}, {"err", input.error()}});
  } else if (isBlank(*input)) {
    base::logWarn("Empty folder prompt generated", {{"folder", folder}});
  }
  return input;
}

ItemOutcome summarizeFolder(Context& c, const std::string& folder, const llm::ChatModel& model) {
  auto input = folderInput(c, folder);
  if (!input.ok() || isBlank(*input)) return ItemOutcome::kFailed;
  Exchange x;
  x.stage = kStage;
  x.interactions = [&]() -> Interactions& { return folderRecord(*c.d.store, folder).Interactions; };
  x.store = [&](Answer& a) {
    reuse::remember(*c.d.store, reuse::folderKey(folder), *input);
    records::FolderSummary& stored = folderRecord(*c.d.store, folder);
    stored.Summary = a.reply.Text;
    stored.Warnings = std::move(a.warnings);
    stored.UpdatedAt = records::Time::now();
  };
  return exchangeItem(c.d, x,
                      askSections(c.d, model, "folder " + folder, c.system, folderFiles(c, folder),
                                  folderRender(c, folder)),
                      {"folder", folder});
}

constexpr ItemMessages kMessages{"Processing folder", "Folder summary failed",
                                 "Completed folder summary"};

void folderTask(Context& c, int64_t position, const std::string& folder,
                const llm::ChatModel& model) {
  const base::LogField item[] = {{"path", folder}};
  runPhaseItem(c.d, 4, kMessages, position, item,
               [&] { return summarizeFolder(c, folder, model); });
}

// The folders whose stored summary does not stand: there is none, or its prompt (the
// summaries of the folder's files) renders differently now. `inputs` gets the prompt of each.
std::vector<std::string> foldersToAsk(Context& c, const std::vector<std::string>& folders,
                                      std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  const auto& table = c.d.store->FolderSummaries;
  for (const auto& folder : folders) {
    bool has = false;
    if (table) {
      auto it = table->find(folder);
      has = it != table->end() && it->second && !it->second->Summary.empty();
    }
    auto input = partsInput(folderFiles(c, folder), folderRender(c, folder), 0);
    // Older versions keyed it by the prompts as the context reduced them or made them in parts.
    auto earlier = [&] {
      auto reduced =
          partsInput(folderFiles(c, folder), folderRender(c, folder), promptBudget(c.d, c.system));
      return reduced.ok() ? *reduced : "";
    };
    if (!reuse::stands(*c.d.store, reuse::folderKey(folder), input.ok() ? *input : "", has, false,
                       earlier)) {
      out.push_back(folder);
      inputs.push_back(input.ok() ? *input : "");
    }
  }
  return out;
}

// Folders of `folders` whose prompt was answered before for another path, or for a folder
// this run's scan removed, take that answer and its warnings and leave `folders` (in a dry
// run they are only counted). Returns their number.
int64_t takeAnswered(Context& c, std::vector<std::string>& folders,
                     const std::vector<std::string>& inputs) {
  std::vector<std::string> hashes;
  hashes.reserve(inputs.size());
  for (const auto& input : inputs)
    hashes.push_back(isBlank(input) ? std::string() : reuse::hashOf(input));
  const std::set<std::string> wanted(hashes.begin(), hashes.end());
  const AnswerPool pool = folderAnswers(*c.d.store, c.d.retired, wanted);
  if (pool.empty()) return 0;
  std::vector<std::string> left;
  int64_t taken = 0;
  for (size_t i = 0; i < folders.size(); ++i) {
    const PaidAnswer* answer = hashes[i].empty() ? nullptr : pool.find(hashes[i]);
    if (answer == nullptr) {
      left.push_back(folders[i]);
      continue;
    }
    ++taken;
    if (c.d.DryRun) continue;
    records::FolderSummary& stored = folderRecord(*c.d.store, folders[i]);
    stored.Summary = answer->summary;
    stored.Warnings = answer->warnings;
    stored.UpdatedAt = records::Time::now();
    reuse::record(*c.d.store, reuse::folderKey(folders[i]), hashes[i]);
  }
  folders = std::move(left);
  if (taken > 0) logTakenAnswers(4, taken);
  return taken;
}

} // namespace

std::vector<std::string> folderOrder(const std::vector<records::EntityPtr>& entities) {
  std::set<std::string> set;
  for (const auto& e : entities)
    set.insert(base::dirPart(e->Metadata.Filepath));
  std::vector<std::string> folders(set.begin(), set.end());
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return folders;
}

int64_t folderDepth(const std::string& root, const std::string& folder) {
  auto rel = base::relPath(root.empty() ? "." : root, folder);
  if (!rel.ok() || *rel == ".." || rel->rfind("../", 0) == 0) {
    return elementCount(base::cleanPath(folder));
  }
  return elementCount(*rel);
}

Status FolderSummaryStage(Documenter& d) {
  Context c{d, d.store->FileSummaries ? &*d.store->FileSummaries : nullptr,
            promptText(d, "system_prompt"), promptText(d, "folder_summary_prompt")};
  const std::vector<std::string> all = folderOrder(d.allEntities);
  std::vector<std::string> inputs;
  std::vector<std::string> folders = foldersToAsk(c, all, inputs);
  takeAnswered(c, folders, inputs);
  countReused(d, 4, static_cast<int64_t>(all.size() - folders.size()));
  countQueued(d, 4, static_cast<int64_t>(folders.size()));
  setProgressCounts(d, 0, static_cast<int64_t>(folders.size()));
  ProgressScope progress(d, kStage);
  // Spread over every endpoint and its slots, longest path first, as the other phases' items.
  RunParallel(d, folders.size(), [&](int64_t p, const llm::ChatModel& model) {
    folderTask(c, p, folders[static_cast<size_t>(p)], model);
  });
  return {};
}

} // namespace kestrum::pipeline

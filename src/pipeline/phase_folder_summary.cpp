#include "pipeline/phase_folder_summary.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "llm/prompt_render.h"
#include "llm/query.h"
#include "llm/warnings.h"
#include "pipeline/interrupt.h"
#include "pipeline/phase_status.h"
#include "pipeline/progress.h"
#include "pipeline/reuse.h"

namespace kestrum::pipeline {
namespace {

constexpr const char* kStage = "Phase 4: Folders";

struct Context {
  Documenter& d;
  const std::map<std::string, store::FileSummaryPtr>* files = nullptr;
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
std::vector<store::EntityData> folderFiles(const Context& c, const std::string& folder) {
  std::vector<store::EntityData> out;
  if (c.files == nullptr) return out;
  for (const auto& [path, summary] : *c.files) {
    if (base::dirPart(path) != folder) continue;
    store::EntityData file;
    file.Name = base::basePart(path);
    file.RefinedSummary = summary ? summary->Summary : std::string();
    out.push_back(std::move(file));
  }
  return out;
}

// REQUIRES: `mu` held.
store::FolderSummary& folderRecord(store::ProjectStore& s, const std::string& folder) {
  if (!s.FolderSummaries) s.FolderSummaries.emplace();
  store::FolderSummaryPtr& record = (*s.FolderSummaries)[folder];
  if (!record) record = std::make_shared<store::FolderSummary>();
  return *record;
}

Result<std::string> folderPrompt(const Context& c, const std::string& folder) {
  llm::FolderPromptData data;
  data.Path = folder;
  data.Files = folderFiles(c, folder);
  data.Depth = folderDepth(c.d.store->ProjectRoot, folder);
  auto prompt = llm::ExecTemplate(c.folderTemplate, data);
  if (!prompt.ok()) {
    base::logError("Folder prompt template failed", {{"folder", folder}, {"err", prompt.error()}});
  } else if (isBlank(*prompt)) {
    base::logWarn("Empty folder prompt generated", {{"folder", folder}});
  }
  return prompt;
}

ItemOutcome summarizeFolder(Context& c, const std::string& folder) {
  auto prompt = folderPrompt(c, folder);
  if (!prompt.ok() || isBlank(*prompt)) return ItemOutcome::kFailed;
  if (!c.d.DryRun) {
    std::lock_guard<std::mutex> lock(c.d.mu);
    appendPending(folderRecord(*c.d.store, folder).Interactions,
                  pendingInteraction(kStage, *prompt));
  }
  auto reply =
      llm::queryLLM(queryOptions(c.d, "folder " + folder), *c.d.llm.front(), *prompt, c.system);
  if (!reply.ok()) {
    base::logWarn("LLM query failed", {{"folder", folder}, {"err", reply.error()}});
    return ItemOutcome::kFailed;
  }
  if (c.d.DryRun) return ItemOutcome::kValidated;
  std::vector<store::Warning> warnings = llm::ParseWarnings(reply->Text);
  std::lock_guard<std::mutex> lock(c.d.mu);
  reuse::remember(*c.d.store, reuse::folderKey(folder), *prompt);
  store::FolderSummary& record = folderRecord(*c.d.store, folder);
  record.Summary = reply->Text;
  record.Warnings = std::move(warnings);
  record.UpdatedAt = store::Time::now();
  if (!record.Interactions.empty()) {
    store::Interaction& last = record.Interactions.back();
    last.Response = reply->Text;
    last.Reasoning = reply->Reasoning;
    last.Performance = reply->Performance;
  }
  return ItemOutcome::kAnswered;
}

void folderTask(Context& c, int64_t position, const std::string& folder) {
  base::logInfo("Processing folder", {{"index", position + 1}, {"path", folder}});
  const ItemOutcome outcome = summarizeFolder(c, folder);
  countOutcome(c.d, 4, outcome);
  const int64_t percent = countCompletion(c.d);
  if (outcome == ItemOutcome::kFailed) {
    base::logWarn("Folder summary failed",
                  {{"index", position + 1}, {"percent", percent}, {"path", folder}});
    return;
  }
  base::logInfo("Completed folder summary",
                {{"index", position + 1}, {"percent", percent}, {"path", folder}});
}

// Runs the folder tasks: `slots` workers take the folders in order, so at most `slots` work
// at once and they start longest path first.
void runFolderTasks(Context& c, const std::vector<std::string>& folders, int64_t slots) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t j = next.fetch_add(1); j < folders.size(); j = next.fetch_add(1)) {
      WorkGuard guard;
      folderTask(c, static_cast<int64_t>(j), folders[j]);
    }
  };
  std::vector<std::thread> pool;
  const size_t workers = std::min(folders.size(), static_cast<size_t>(slots));
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back(worker);
  for (auto& t : pool)
    t.join();
}

// The folders whose stored summary does not stand: there is none, or its prompt (the
// summaries of the folder's files) renders differently now.
std::vector<std::string> foldersToAsk(Context& c, const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  const auto& table = c.d.store->FolderSummaries;
  for (const auto& folder : folders) {
    bool has = false;
    if (table) {
      auto it = table->find(folder);
      has = it != table->end() && it->second && !it->second->Summary.empty();
    }
    llm::FolderPromptData data;
    data.Path = folder;
    data.Files = folderFiles(c, folder);
    data.Depth = folderDepth(c.d.store->ProjectRoot, folder);
    auto prompt = llm::ExecTemplate(c.folderTemplate, data);
    if (!reuse::stands(*c.d.store, reuse::folderKey(folder), prompt.ok() ? *prompt : "", has,
                       false)) {
      out.push_back(folder);
    }
  }
  return out;
}

} // namespace

std::vector<std::string> folderOrder(const std::vector<store::EntityPtr>& entities) {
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
  const std::vector<std::string> folders = foldersToAsk(c, all);
  countReused(d, 4, static_cast<int64_t>(all.size() - folders.size()));
  setProgressCounts(d, 0, static_cast<int64_t>(folders.size()));
  ProgressScope progress(d, kStage);
  // Without a client there is nobody to ask (the command line always provides one).
  if (d.llm.empty()) return {};
  // A limit below 1 would leave no slot and the phase would never end.
  runFolderTasks(c, folders, std::max<int64_t>(1, d.parallel));
  return {};
}

} // namespace kestrum::pipeline

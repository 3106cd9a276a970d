/*
 * Summarizes each source file that holds non-file entities, skipping files whose stored summary
 * still stands. Summarize groups entities by path, hashes each file's entity bodies, renders each
 * full prompt as the reuse key and drops files whose summary stands. takeAnswered then fills files
 * whose prompt hash matches an answer in the pool, and the rest run in parallel through fileTask,
 * runPhaseItem and summarizeFile. byFile and hashes in the shared Context are filled before
 * RunParallel and only read by the tasks.
 */
#include "pipeline/phase_file_summary.h"

#include <algorithm>
#include <map>
#include <set>

#include "analysis/languages/registry.h"
#include "base/log.h"
#include "base/sha256.h"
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

namespace kestrum::pipeline {
namespace {

constexpr const char* kStage = "Phase 3: File Summary";

// Ordered tables, so files are listed and handed out in path order.
using FileTable = std::map<std::string, std::vector<records::EntityPtr>>;

// hashes holds combinedHash for each path of byFile; Summarize sets it before summaryStands reads
// it with at(), which throws for a path that has no hash.
struct Context {
  Documenter& d;
  FileTable byFile;
  std::map<std::string, std::string> hashes;
  std::string system;
  std::string fileTemplate;
};

// File and folder entities are left out, so each key has at least one real entity; filePrompt
// relies on that when it calls front().
FileTable entitiesByFile(const std::vector<records::EntityPtr>& entities) {
  FileTable table;
  for (const auto& e : entities) {
    if (!isFileOrFolder(*e)) table[e->Metadata.Filepath].push_back(e);
  }
  return table;
}

// True only when the stored text is an answer and its CombinedHash equals the current one;
// reuse::stands uses this for summaries stored before prompts were hashed.
bool unchanged(const records::ProjectStore& s, const std::string& path, const std::string& hash) {
  if (!s.FileSummaries) return false;
  auto it = s.FileSummaries->find(path);
  return it != s.FileSummaries->end() && it->second && isAnswer(it->second->Summary) &&
         it->second->CombinedHash == hash;
}

// Unlike unchanged, any non-empty Summary counts here, whether or not it is an answer.
bool hasSummary(const records::ProjectStore& s, const std::string& path) {
  if (!s.FileSummaries) return false;
  auto it = s.FileSummaries->find(path);
  return it != s.FileSummaries->end() && it->second && !it->second->Summary.empty();
}

// An absent table or a missing key gives a default-constructed T, so a file with no lint issues or
// ambient text renders with empty values.
template <typename T>
T storedOr(const std::optional<std::map<std::string, T>>& table, const std::string& key) {
  if (!table) return T();
  auto it = table->find(key);
  return it == table->end() ? T() : it->second;
}

// The file's prompt within `budget` bytes (0: no limit).
Result<llm::FittedPrompt> filePrompt(const Context& c, const std::string& path, size_t budget) {
  llm::FilePromptData data;
  data.Path = path;
  for (const auto& e : c.byFile.at(path))
    data.Entities.push_back(contextCopy(*e));
  data.LintIssues = storedOr(c.d.store->LintIssues, path);
  // The language comes from the file's first entity in byFile, and at() throws for a path outside
  // byFile.
  data.Language = analysis::fileLanguageName(c.byFile.at(path).front()->Metadata.Language, path);
  data.EntityCount = static_cast<int64_t>(data.Entities.size());
  data.FileAmbient = storedOr(c.d.store->FileAmbient, path).str();
  return llm::FitFilePrompt(c.fileTemplate, std::move(data), budget);
}

// What a file's summary is made from: its prompt rendered whole, whatever the context makes
// of it.
std::string summaryInput(const Context& c, const std::string& path) {
  // A budget of 0 renders without a limit, so the key does not depend on the context size; a
  // failed render gives an empty key.
  auto prompt = filePrompt(c, path, 0);
  return prompt.ok() ? prompt->text : "";
}

// A stored summary stands while its prompt renders the same: its entities' summaries, the
// lint findings and the ambient text are as they were (the context's size aside). A summary
// from before prompts were hashed stands while its entities' bodies are unchanged.
bool summaryStands(const Context& c, const std::string& path, const std::string& input) {
  const std::string& hash = c.hashes.at(path);
  return reuse::stands(*c.d.store, reuse::fileKey(path), input, hasSummary(*c.d.store, path),
                       unchanged(*c.d.store, path, hash), [&] {
                         // As older versions keyed it: the prompt as the context reduced it.
                         auto reduced = filePrompt(c, path, promptBudget(c.d, c.system));
                         return reduced.ok() ? reduced->text : "";
                       });
}

// REQUIRES: `mu` held.
records::FileSummary& fileRecord(records::ProjectStore& s, const std::string& path) {
  // Creates the table and the path's record on first use; operator[] inserts a null pointer, which
  // is then replaced by an empty FileSummary.
  if (!s.FileSummaries) s.FileSummaries.emplace();
  records::FileSummaryPtr& record = (*s.FileSummaries)[path];
  if (!record) record = std::make_shared<records::FileSummary>();
  return *record;
}

ItemOutcome summarizeFile(Context& c, const std::string& path, const llm::ChatModel& model) {
  auto render = [&](size_t budget) { return filePrompt(c, path, budget); };
  // The key is the prompt rendered whole, not the fitted one sent, so the reuse check on the next
  // run compares like with like.
  const std::string input = summaryInput(c, path);
  Exchange x;
  x.stage = kStage;
  x.interactions = [&]() -> Interactions& { return fileRecord(*c.d.store, path).Interactions; };
  x.store = [&](Answer& a) {
    reuse::remember(*c.d.store, reuse::fileKey(path), input);
    records::FileSummary& record = fileRecord(*c.d.store, path);
    record.Summary = a.reply.Text;
    record.Warnings = std::move(a.warnings);
    // Stored with the answer so that unchanged() can compare it on a later run.
    record.CombinedHash = c.hashes.at(path);
    record.UpdatedAt = records::Time::now();
  };
  return exchangeItem(c.d, x, askFitted(c.d, model, "file " + path, c.system, render),
                      {"path", path});
}

// Files of `changed` whose prompt was answered before for another path, or for a file this
// run's scan removed, take that answer and its warnings and leave `changed` (in a dry run
// they are only counted). Returns their number.
int64_t takeAnswered(Context& c, std::vector<std::string>& changed,
                     const std::vector<std::string>& inputs) {
  std::vector<std::string> hashes;
  hashes.reserve(inputs.size());
  for (const auto& input : inputs)
    hashes.push_back(input.empty() ? std::string() : reuse::hashOf(input));
  const std::set<std::string> wanted(hashes.begin(), hashes.end());
  const AnswerPool pool = fileAnswers(*c.d.store, c.d.retired, wanted);
  if (pool.empty()) return 0;
  std::vector<std::string> left;
  int64_t taken = 0;
  // left keeps the order of changed, so the files still asked stay in path order.
  for (size_t i = 0; i < changed.size(); ++i) {
    const PaidAnswer* answer = hashes[i].empty() ? nullptr : pool.find(hashes[i]);
    if (answer == nullptr) {
      left.push_back(changed[i]);
      continue;
    }
    ++taken;
    // In a dry run the file is counted and still leaves changed, but nothing is written.
    if (c.d.DryRun) continue;
    records::FileSummary& record = fileRecord(*c.d.store, changed[i]);
    record.Summary = answer->summary;
    record.Warnings = answer->warnings;
    // The taken answer is stored with this file's own current hash and reuse key, not those of the
    // file it came from.
    record.CombinedHash = c.hashes.at(changed[i]);
    record.UpdatedAt = records::Time::now();
    reuse::record(*c.d.store, reuse::fileKey(changed[i]), hashes[i]);
  }
  changed = std::move(left);
  if (taken > 0) logTakenAnswers(3, taken);
  return taken;
}

constexpr ItemMessages kMessages{"Summarizing file", "File summary failed",
                                 "Completed file summary"};

void fileTask(Context& c, int64_t position, const std::string& path, const llm::ChatModel& model) {
  const base::LogField item[] = {{"path", path}};
  const ItemOutcome outcome = runPhaseItem(c.d, 3, kMessages, position, item,
                                           [&] { return summarizeFile(c, path, model); });
  // Only an answered file fires OnFileUpdate; failed items and other outcomes do not.
  if (outcome == ItemOutcome::kAnswered && c.d.OnFileUpdate) c.d.OnFileUpdate(path);
}

} // namespace

// Example: BodyHash values "b" and "a" sort to "a","b" and hash "a|b", which is the same result
// for either entity order.
std::string combinedHash(const std::vector<records::EntityPtr>& entities) {
  std::vector<std::string> hashes;
  hashes.reserve(entities.size());
  for (const auto& e : entities)
    hashes.push_back(e->BodyHash);
  std::sort(hashes.begin(), hashes.end());
  return base::sha256Hex(base::joinStrings(hashes, "|"));
}

Status Summarize(Documenter& d) {
  Context c{d,
            entitiesByFile(d.allEntities),
            {},
            promptText(d, "system_prompt"),
            promptText(d, "file_summary_prompt")};
  base::logDebug("Summarize: found files for entities", {{"count", c.byFile.size()}});
  std::vector<std::string> changed;
  std::vector<std::string> inputs; // the prompt of each file of `changed`
  for (const auto& [path, entities] : c.byFile) {
    c.hashes[path] = combinedHash(entities);
    std::string input = summaryInput(c, path);
    if (summaryStands(c, path, input)) continue;
    changed.push_back(path);
    inputs.push_back(std::move(input));
  }
  takeAnswered(c, changed, inputs);
  base::logDebug("Summarize: files to summarize", {{"count", changed.size()}});
  // Reused counts every file that is not asked, including those takeAnswered filled, which is why
  // its return value is not needed here.
  countReused(d, 3, static_cast<int64_t>(c.byFile.size() - changed.size()));
  countQueued(d, 3, static_cast<int64_t>(changed.size()));
  // With nothing to ask, the stage returns before the progress counts are set or the scope is
  // opened.
  if (changed.empty()) return {};
  // Progress counts only the files to be asked, starting from 0.
  setProgressCounts(d, 0, static_cast<int64_t>(changed.size()));
  ProgressScope progress(d, kStage);
  // p indexes changed, which no longer changes once the tasks start.
  RunParallel(d, changed.size(), [&](int64_t p, const llm::ChatModel& model) {
    fileTask(c, p, changed[static_cast<size_t>(p)], model);
  });
  return {};
}

} // namespace kestrum::pipeline

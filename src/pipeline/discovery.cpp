#include "pipeline/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "analysis/file_filter.h"
#include "analysis/languages/registry.h"
#include "analysis/parser.h"
#include "analysis/project_macros.h"
#include "analysis/repository_ignores.h"
#include "analysis/source_file.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/system_error.h"
#include "base/task_runner.h"
#include "pipeline/directory_walk.h"
#include "pipeline/reuse.h"

namespace kestrum::pipeline {
namespace {

constexpr size_t kBatchSize = 10;
constexpr size_t kTrimAfterBytes = 256 * 1024;

struct batchJob {
  std::string lang;
  std::vector<std::string> paths;
};

// A skipped file (too large, or not text) is read but not parsed: it has no entities, and no
// content hash either, so that every run looks at it again (the size limit may have changed).
enum class fileFate { parsed, reused, kept, skipped };

struct fileOutcome {
  std::string path;
  fileFate fate = fileFate::parsed;
  std::string hash; // of the content read; empty when it could not be read or was skipped
};

struct jobResult {
  std::vector<fileOutcome> files; // in the job's order
  analysis::ParsedBatch batch;    // of the files parsed, trivial entities dropped
  size_t found = 0;               // entities of the parsed files before that
  size_t largestParsed = 0;       // the size of the largest of those files
};

// The jobs' results, each written by the worker that ran the job and handed to the merging
// thread in job order.
class ResultSlots {
public:
  explicit ResultSlots(size_t count) : results_(count), ready_(count, false) {}

  // The slot of job i. REQUIRES: only the job's worker writes it, before publish(i).
  jobResult& slot(size_t i) { return results_[i]; }
  void publish(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    ready_[i] = true;
    published_.notify_all();
  }
  // Waits for job i's result and takes it out of its slot.
  jobResult take(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    published_.wait(lock, [&] { return ready_[i]; });
    return std::move(results_[i]);
  }

private:
  std::vector<jobResult> results_;
  std::vector<bool> ready_;
  std::mutex mu_;
  std::condition_variable published_;
};

// The id of the language claiming the path's extension (case-sensitive), or empty for a file
// that is not parsed.
std::string languageOf(const std::string& path) {
  const analysis::Language* language = analysis::languageOfPath(path);
  return language == nullptr ? std::string() : std::string(language->id);
}

// What git ignores in the working directory: the lines of the ignore files above it in its
// repository, then its own .gitignore, whose lines take precedence.
std::vector<analysis::GitignorePattern> ignorePatterns(const Documenter& d) {
  if (!d.ExcludeGitignore) return {};
  std::vector<analysis::GitignorePattern> patterns = analysis::LoadEnclosingIgnores(".");
  analysis::GitignoreLoad load = analysis::LoadGitignore(".gitignore");
  if (!load.status.ok()) {
    base::logWarn("Skipping .gitignore exclusions", {{"err", load.status.error()}});
    return patterns;
  }
  patterns.insert(patterns.end(), std::make_move_iterator(load.patterns.begin()),
                  std::make_move_iterator(load.patterns.end()));
  return patterns;
}

// Adds the ignore file of a directory met by the walk; its lines apply below it. The top's
// file was read before the walk.
void addNestedGitignore(analysis::Filter& filter, const std::string& dir) {
  const std::string cleaned = base::cleanPath(dir);
  if (cleaned == ".") return;
  const std::string path = base::joinPath({cleaned, ".gitignore"});
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  analysis::GitignoreLoad load = analysis::LoadGitignore(path, cleaned);
  if (!load.status.ok()) {
    base::logWarn("Skipping .gitignore exclusions", {{"err", load.status.error()}});
  }
  filter.addGitignorePatterns(std::move(load.patterns));
}

// Lists every admitted file once into seen.listedFiles and notes what could not be read.
// Roots that overlap or repeat (".,c", "c,c", "c,./c") reach a file more than once; it keeps
// the path under which it was found first. A directory that the ignore files exclude is not
// entered, as git does not look inside it; a root is walked as named, even when an ignore file
// names it.
void listFiles(const Documenter& d, analysis::Filter& filter, ScanCoverage& seen) {
  std::set<std::string> resolved;
  auto descend = [&](const std::string& dir) { return !filter.isExcludedDirectory(dir); };
  for (const auto& root : d.roots) {
    bool rootRead = true;
    auto visit = [&](const std::string& path, bool isDir, const std::optional<Error>& err) {
      if (err) {
        base::logError("Walk error", {{"path", path}, {"err", *err}});
        seen.unreadPaths.push_back(path);
        if (path == root) rootRead = false;
      } else if (isDir && d.ExcludeGitignore) {
        addNestedGitignore(filter, path);
      } else if (filter.IsIncludedInWalk(path, isDir) &&
                 resolved.insert(resolvedPath(path)).second) {
        seen.listedFiles.push_back(path);
      }
    };
    walkDirectory(root, visit, descend);
    if (rootRead) seen.readRoots.push_back(root);
  }
}

// Reads the file once for its hash and, when it changed, for the parser; notes its fate.
// Returns the content to parse, or nothing. The hash of a C or C++ file covers the meanings
// of the project macros it names, which other files define.
std::optional<std::string> readForJob(const Documenter& d, const std::string& path, uint64_t limit,
                                      const analysis::ProjectMacros* macros, jobResult& out) {
  Result<analysis::SourceRead> read = analysis::readSource(path, limit);
  if (!read.ok()) {
    base::logError("Failed to read file", {{"path", path}, {"err", read.error()}});
    out.files.push_back({path, fileFate::kept, ""});
    return std::nullopt;
  }
  if (read->skip == analysis::SkipReason::kNone) {
    std::string hash = reuse::hashOf(read->content);
    if (macros != nullptr) {
      const std::string used = macros->digestFor(read->content);
      if (!used.empty()) hash = reuse::hashOf(hash + "\n" + used);
    }
    if (reuse::matches(*d.store, reuse::contentKey(path), hash)) {
      out.files.push_back({path, fileFate::reused, std::move(hash)});
      return std::nullopt;
    }
    // An unchanged file was text when it was parsed; only a changed one is looked at.
    read->why = analysis::notTextBecause(read->content);
    if (read->why.empty()) {
      out.files.push_back({path, fileFate::parsed, std::move(hash)});
      out.largestParsed = std::max(out.largestParsed, read->content.size());
      return std::move(read->content);
    }
    read->skip = analysis::SkipReason::kNotText;
  }
  analysis::warnSkipped(path, *read, limit);
  out.files.push_back({path, fileFate::skipped, ""});
  return std::nullopt;
}

// Moves the batch's long texts out to the spill file in one write.
void spillBatch(analysis::ParsedBatch& batch, const std::shared_ptr<base::SpillFile>& spill) {
  std::vector<records::Text*> texts;
  texts.reserve(batch.entities.size() + batch.ambient.size());
  for (records::EntityData& e : batch.entities)
    texts.push_back(&e.Body);
  for (auto& [path, text] : batch.ambient)
    texts.push_back(&text);
  base::Text::spillEach(texts, spill);
}

// Hashes each file of the job; parses those whose hash differs from the stored one. A file
// that cannot be read, or whose batch fails to parse, keeps its stored entities.
void runJob(const Documenter& d, const batchJob& job, const analysis::ProjectMacros& macros,
            jobResult& out) {
  const uint64_t limit = analysis::maxFileBytes();
  const analysis::Language* language = analysis::languageNamed(job.lang);
  const analysis::ProjectMacros* used =
      language != nullptr && language->masksMacros ? &macros : nullptr;
  std::vector<std::string> contents;
  contents.reserve(job.paths.size()); // the views below point into these strings
  std::vector<analysis::SourceText> toParse;
  for (const auto& path : job.paths) {
    std::optional<std::string> content = readForJob(d, path, limit, used, out);
    if (!content) continue;
    contents.push_back(std::move(*content));
    toParse.push_back({path, contents.back()});
  }
  if (toParse.empty()) return;
  auto parsed = d.parser->ParseContents(job.lang, toParse, used);
  if (!parsed.ok()) {
    base::logError("ParseFiles failed", {{"lang", job.lang}, {"err", parsed.error()}});
    for (auto& f : out.files) {
      if (f.fate == fileFate::parsed) f.fate = fileFate::kept;
    }
    return;
  }
  out.batch = std::move(parsed).value();
  out.found = out.batch.entities.size();
  // Dropped while the bodies are in memory: once spilled, each would be read back to judge it.
  std::erase_if(out.batch.entities,
                [](const records::EntityData& e) { return isTrivialBody(*e.Body.inMemory()); });
  spillBatch(out.batch, d.spill);
}

// Runs job i; its result goes to the job's own slot.
void discoveryTask(const Documenter& d, const std::vector<batchJob>& jobs,
                   const analysis::ProjectMacros& macros, size_t i, ResultSlots& results) {
  jobResult& result = results.slot(i);
  runJob(d, jobs[i], macros, result);
  // The syntax trees of large files take many times their size, and a glibc heap arena
  // keeps that space when they are freed: the kept records of later batches then sit
  // scattered in it. Large batches hand the free space back (trimming after every batch
  // would cost a third more processor time). tcmalloc's size classes keep no such
  // scatter: releasing there lowered no peak and cost a tenth more processor time.
  const bool large = result.largestParsed >= kTrimAfterBytes;
  results.publish(i);
  if (large && !base::heapIsTcmalloc()) base::releaseFreeMemory();
}

// Only regular files (or links to them) are handed to the parser: reading a FIFO or a device
// named like a source file would block the scan or never end.
bool parsable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true; // the parser reports
  base::logError("Failed to read file",
                 {{"path", path}, {"err", Error("read " + path + ": not a regular file")}});
  return false;
}

std::vector<batchJob> makeJobs(const std::vector<std::string>& files) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& f : files) {
    std::string lang = languageOf(f);
    if (!lang.empty() && parsable(f)) groups[lang].push_back(f);
  }
  std::vector<batchJob> jobs;
  for (const auto& [lang, paths] : groups) {
    base::logDebug("Queueing batch", {{"lang", lang}, {"count", paths.size()}});
    for (size_t i = 0; i < paths.size(); i += kBatchSize) {
      const size_t end = std::min(paths.size(), i + kBatchSize);
      jobs.push_back(
          batchJob{lang, std::vector<std::string>(paths.begin() + i, paths.begin() + end)});
    }
  }
  return jobs;
}

// The stored entities of each file, in their order in the file.
std::map<std::string, std::vector<records::EntityPtr>>
storedByFile(const records::ProjectStore& s) {
  std::map<std::string, std::vector<records::EntityPtr>> out;
  if (!s.Entities) return out;
  for (const auto& [id, e] : *s.Entities) {
    if (e) out[e->Metadata.Filepath].push_back(e);
  }
  for (auto& [path, list] : out) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
      return a->Metadata.StartByte < b->Metadata.StartByte;
    });
  }
  return out;
}

// What the jobs found, merged in job order: the entity list (stored records for reused and
// kept files, new ones for parsed files), and the content hashes and ambient texts of the
// parsed files, which go into the store once the workers (which read it) are done.
struct Merged {
  std::vector<records::EntityPtr> all;
  std::vector<records::EntityPtr> fresh; // parsed, trivial ones already dropped
  size_t found = 0;                      // before trivial ones were dropped
  size_t reusedFiles = 0;
  std::vector<std::string> skipped;                        // paths
  std::vector<std::pair<std::string, std::string>> hashes; // path, hash (empty: none)
  std::vector<std::pair<std::string, std::optional<records::Text>>> ambientTexts; // path, text
};

// Adds one job's result to `m`. The new records are copies made on the merging thread, so
// what the run keeps is allocated in one heap arena, densely, while the worker's originals
// (and the arena space around them) go back to the worker for its next batch: merged only
// after every batch, the kept records of each worker stayed scattered among the freed
// remains of its syntax trees, a third more resident memory than the data.
void mergeResult(const jobResult& r,
                 const std::map<std::string, std::vector<records::EntityPtr>>& stored,
                 ScanCoverage& seen, Merged& m) {
  std::map<std::string, std::vector<records::EntityPtr>> parsed;
  for (const records::EntityData& e : r.batch.entities)
    parsed[e.Metadata.Filepath].push_back(std::make_shared<records::EntityData>(e));
  m.found += r.found;
  for (const auto& f : r.files) {
    if (f.fate == fileFate::skipped) m.skipped.push_back(f.path);
    if (f.fate != fileFate::parsed && f.fate != fileFate::skipped) {
      if (f.fate == fileFate::kept) seen.unreadPaths.push_back(f.path);
      m.reusedFiles += f.fate == fileFate::reused;
      auto it = stored.find(f.path);
      if (it == stored.end()) continue;
      m.found += it->second.size();
      m.all.insert(m.all.end(), it->second.begin(), it->second.end());
      continue;
    }
    m.hashes.emplace_back(f.path, f.hash);
    auto text = r.batch.ambient.find(f.path);
    m.ambientTexts.emplace_back(f.path, text == r.batch.ambient.end()
                                            ? std::nullopt
                                            : std::optional<records::Text>(text->second));
    for (const auto& e : parsed[f.path]) {
      m.all.push_back(e);
      m.fresh.push_back(e);
    }
  }
}

size_t discoveryThreads(const Documenter& d) {
  return static_cast<size_t>(std::max<int64_t>(1, d.DiscoveryThreads));
}

// The macros of the project's C and C++ files (analysis/project_macros.h), learnt from the
// #defines of every one of them before any is parsed, since a header's macros shape the
// files that include it. Each file's definitions go to its own slot; the table depends only
// on their union, so it is the same whatever the number of workers and the order they run.
// Files that cannot be read or are no text are left out (the parse reports them).
analysis::ProjectMacros learnMacros(const Documenter& d, const std::vector<batchJob>& jobs) {
  std::vector<const std::string*> paths;
  for (const batchJob& job : jobs) {
    const analysis::Language* language = analysis::languageNamed(job.lang);
    if (language == nullptr || !language->masksMacros) continue;
    for (const std::string& path : job.paths)
      paths.push_back(&path);
  }
  std::vector<analysis::MacroDefinitions> found(paths.size());
  const uint64_t limit = analysis::maxFileBytes();
  base::runTasks(paths.size(), discoveryThreads(d), [&](size_t i) {
    Result<analysis::SourceRead> read = analysis::readSource(*paths[i], limit);
    if (!read.ok() || read->skip != analysis::SkipReason::kNone) return;
    if (!analysis::notTextBecause(read->content).empty()) return;
    found[i] = analysis::macroDefinitions(read->content);
  });
  return analysis::ProjectMacros(found);
}

// Runs the jobs on the discovery workers and merges their results in job order as they come.
Merged runAndMerge(Documenter& d, const std::vector<batchJob>& jobs, ScanCoverage& seen) {
  const analysis::ProjectMacros macros = learnMacros(d, jobs);
  ResultSlots results(jobs.size());
  base::TaskRunner workers(jobs.size(), discoveryThreads(d),
                           [&](size_t i) { discoveryTask(d, jobs, macros, i, results); });
  const auto stored = storedByFile(*d.store);
  Merged m;
  for (size_t i = 0; i < jobs.size(); ++i)
    mergeResult(results.take(i), stored, seen, m);
  workers.wait();
  auto& ambient = d.store->FileAmbient;
  if (!ambient) ambient.emplace();
  for (const auto& [path, hash] : m.hashes) {
    if (hash.empty()) {
      reuse::forget(*d.store, reuse::contentKey(path));
    } else {
      reuse::record(*d.store, reuse::contentKey(path), hash);
    }
  }
  for (auto& [path, text] : m.ambientTexts) {
    ambient->erase(path);
    if (text) (*ambient)[path] = std::move(*text);
  }
  return m;
}

} // namespace

bool isTrivialBody(std::string_view body) {
  const std::string_view trimmed = base::trimSpace(body);
  return trimmed.empty() || trimmed == "{}" || trimmed == "{ }";
}

std::vector<records::EntityPtr>
FilterTrivialEntities(const std::vector<records::EntityPtr>& entities) {
  std::vector<records::EntityPtr> kept;
  kept.reserve(entities.size());
  for (const auto& e : entities) {
    if (!isTrivialBody(e->Body.str())) kept.push_back(e);
  }
  return kept;
}

Status Scan(Documenter& d) {
  analysis::Filter filter = analysis::NewFilter(d.ExcludeDirs, ignorePatterns(d));
  ScanCoverage seen;
  listFiles(d, filter, seen);
  const std::vector<std::string>& files = seen.listedFiles;
  base::logInfo("Scan found files", {{"count", files.size()}, {"roots", d.roots}});
  if (!files.empty()) base::logDebug("Files discovered", {{"list", files}});
  {
    Documenter::Lock lock(d);
    d.allEntities.clear();
    d.total = static_cast<int64_t>(files.size());
  }
  Merged m = runAndMerge(d, makeJobs(files), seen);
  base::logInfo("Discovery completed", {{"entities_found", m.found}});
  if (m.reusedFiles > 0) base::logInfo("Reused unchanged files", {{"count", m.reusedFiles}});
  const size_t dropped = m.found - m.all.size();
  if (dropped > 0) {
    base::logInfo("Pruned trivial entities", {{"removed", dropped}, {"remaining", m.all.size()}});
  }
  assignEntityIDs(*d.store, m.fresh);
  d.allEntities = std::move(m.all);
  pruneVanished(d, seen);
  recordCoverage(d);
  Documenter::Lock lock(d);
  d.total = static_cast<int64_t>(d.allEntities.size());
  // A skipped file is no source to lint either, and what linters found in its earlier text
  // no longer holds.
  const std::set<std::string> skipped(m.skipped.begin(), m.skipped.end());
  std::erase_if(seen.listedFiles, [&](const std::string& f) { return skipped.count(f) != 0; });
  if (d.store->LintIssues) {
    for (const std::string& f : skipped)
      d.store->LintIssues->erase(f);
  }
  d.admittedFiles = std::move(seen.listedFiles);
  return {};
}

} // namespace kestrum::pipeline

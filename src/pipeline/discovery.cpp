#include "pipeline/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "analysis/file_filter.h"
#include "analysis/parser.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "pipeline/directory_walk.h"

namespace kestrum::pipeline {
namespace {

constexpr size_t kBatchSize = 10;

struct batchJob {
  std::string lang;
  std::vector<std::string> paths;
};

// A bounded queue: push waits while it is full; pop waits while it is empty and open.
class JobQueue {
 public:
  explicit JobQueue(size_t capacity) : capacity_(capacity) {}

  void push(batchJob job) {
    std::unique_lock<std::mutex> lock(mu_);
    notFull_.wait(lock, [&] { return jobs_.size() < capacity_; });
    jobs_.push_back(std::move(job));
    notEmpty_.notify_one();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }
  // Nothing once the queue is closed and empty.
  std::optional<batchJob> pop() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [&] { return !jobs_.empty() || closed_; });
    if (jobs_.empty()) return std::nullopt;
    batchJob job = std::move(jobs_.front());
    jobs_.pop_front();
    notFull_.notify_one();
    return job;
  }

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<batchJob> jobs_;
  bool closed_ = false;
};

// "c", "cpp", "go", or empty for a file that is not parsed. Case-sensitive.
std::string languageOf(const std::string& path) {
  static const std::map<std::string, std::string, std::less<>> kLanguages = {
      {".c", "c"},     {".h", "cpp"},   {".cc", "cpp"},  {".cpp", "cpp"}, {".cxx", "cpp"},
      {".cu", "cpp"},  {".cuh", "cpp"}, {".hpp", "cpp"}, {".hip", "cpp"}, {".go", "go"}};
  auto it = kLanguages.find(base::extPart(path));
  return it == kLanguages.end() ? "" : it->second;
}

std::vector<analysis::GitignorePattern> ignorePatterns(const Documenter& d) {
  if (!d.ExcludeGitignore) return {};
  analysis::GitignoreLoad load = analysis::LoadGitignore(".gitignore");
  if (!load.status.ok()) {
    base::logWarn("Skipping .gitignore exclusions", {{"err", load.status.error()}});
    return {};
  }
  return std::move(load.patterns);
}

// The file's path with every link resolved, or the cleaned path when it cannot be resolved.
std::string resolvedPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : base::cleanPath(path);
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

// Every included file once: roots that overlap or repeat (".,c", "c,c", "c,./c") reach a file
// more than once, and it keeps the path under which it was found first. A directory that the
// ignore files exclude is not entered, as git does not look inside it.
std::vector<std::string> listFiles(const Documenter& d, analysis::Filter& filter) {
  std::vector<std::string> files;
  std::set<std::string> seen;
  auto visit = [&](const std::string& path, bool isDir, const std::optional<Error>& err) {
    if (err) {
      base::logError("Walk error", {{"path", path}, {"err", *err}});
    } else if (isDir && d.ExcludeGitignore) {
      addNestedGitignore(filter, path);
    } else if (filter.IsIncludedInWalk(path, isDir) && seen.insert(resolvedPath(path)).second) {
      files.push_back(path);
    }
  };
  auto descend = [&](const std::string& dir) { return !filter.isExcludedDirectory(dir); };
  // A root is walked as named, even when an ignore file names it.
  for (const auto& root : d.roots)
    walkDirectory(root, visit, descend);
  return files;
}

// Parses jobs until the queue is exhausted, then merges its results once under `mu`.
void discoveryWorker(Documenter& d, JobQueue& queue) {
  std::vector<store::EntityPtr> found;
  std::map<std::string, std::string> ambient;
  while (std::optional<batchJob> job = queue.pop()) {
    auto parsed = d.parser->ParseFiles(job->lang, job->paths);
    if (!parsed.ok()) {
      base::logError("ParseFiles failed", {{"lang", job->lang}, {"err", parsed.error()}});
      continue;
    }
    for (auto& e : parsed->entities) found.push_back(std::make_shared<store::EntityData>(std::move(e)));
    for (auto& [path, text] : parsed->ambient) ambient[path] = std::move(text);
  }
  std::lock_guard<std::mutex> lock(d.mu);
  d.allEntities.insert(d.allEntities.end(), found.begin(), found.end());
  auto& table = d.store->FileAmbient;
  if (!table) table.emplace();
  for (auto& [path, text] : ambient) (*table)[path] = std::move(text);
}

// Only regular files (or links to them) are handed to the parser: reading a FIFO or a device
// named like a source file would block the scan or never end.
bool parsable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;  // the parser reports
  base::logError("Failed to read file",
                 {{"path", path}, {"err", Error("read " + path + ": not a regular file")}});
  return false;
}

void parseAll(Documenter& d, const std::vector<std::string>& files) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& f : files) {
    std::string lang = languageOf(f);
    if (!lang.empty() && parsable(f)) groups[lang].push_back(f);
  }
  // A worker count below one would leave the queue without a reader; one above the number of
  // batches would only start threads with nothing to do.
  size_t batches = 0;
  for (const auto& [lang, paths] : groups) batches += (paths.size() + kBatchSize - 1) / kBatchSize;
  const size_t workers = std::max<size_t>(
      1, std::min(batches, static_cast<size_t>(std::max<int64_t>(1, d.DiscoveryThreads))));
  JobQueue queue(workers);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < workers; ++i) pool.emplace_back([&] { discoveryWorker(d, queue); });
  for (const auto& [lang, paths] : groups) {
    base::logDebug("Queueing batch", {{"lang", lang}, {"count", paths.size()}});
    for (size_t i = 0; i < paths.size(); i += kBatchSize) {
      const size_t end = std::min(paths.size(), i + kBatchSize);
      queue.push(batchJob{lang, std::vector<std::string>(paths.begin() + i, paths.begin() + end)});
    }
  }
  queue.close();
  for (auto& t : pool) t.join();
}

}  // namespace

std::vector<store::EntityPtr> FilterTrivialEntities(const std::vector<store::EntityPtr>& entities) {
  std::vector<store::EntityPtr> kept;
  kept.reserve(entities.size());
  for (const auto& e : entities) {
    const std::string_view body = base::trimSpace(e->Body);
    if (body.empty() || body == "{}" || body == "{ }") continue;
    kept.push_back(e);
  }
  return kept;
}

Status Scan(Documenter& d) {
  analysis::Filter filter = analysis::NewFilter(d.ExcludeDirs, ignorePatterns(d));
  const std::vector<std::string> files = listFiles(d, filter);
  base::logInfo("Scan found files", {{"count", files.size()}, {"roots", d.roots}});
  if (!files.empty()) base::logDebug("Files discovered", {{"list", files}});
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.allEntities.clear();
    d.total = static_cast<int64_t>(files.size());
  }
  parseAll(d, files);
  base::logInfo("Discovery completed", {{"entities_found", d.allEntities.size()}});
  std::vector<store::EntityPtr> kept = FilterTrivialEntities(d.allEntities);
  if (kept.size() != d.allEntities.size()) {
    base::logInfo("Pruned trivial entities",
                  {{"removed", d.allEntities.size() - kept.size()}, {"remaining", kept.size()}});
  }
  d.allEntities = std::move(kept);
  assignEntityIDs(*d.store, d.allEntities);
  recordCoverage(d);
  std::lock_guard<std::mutex> lock(d.mu);
  d.total = static_cast<int64_t>(d.allEntities.size());
  return {};
}

}  // namespace kestrum::pipeline

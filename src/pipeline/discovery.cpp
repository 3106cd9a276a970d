#include "pipeline/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
#include "base/system_error.h"
#include "pipeline/directory_walk.h"
#include "pipeline/reuse.h"

namespace kestrum::pipeline {
namespace {

constexpr size_t kBatchSize = 10;

struct batchJob {
  size_t index = 0; // its slot in the results
  std::string lang;
  std::vector<std::string> paths;
};

enum class fileFate { parsed, reused, kept };

struct fileOutcome {
  std::string path;
  fileFate fate = fileFate::parsed;
  std::string hash; // of the content read; empty when it could not be read
};

struct jobResult {
  std::vector<fileOutcome> files; // in the job's order
  analysis::ParsedBatch batch;    // of the files parsed
};

// The whole content of a regular file.
Result<std::string> readContent(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::sysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::sysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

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
      {".c", "c"},    {".h", "cpp"},   {".cc", "cpp"},  {".cpp", "cpp"}, {".cxx", "cpp"},
      {".cu", "cpp"}, {".cuh", "cpp"}, {".hpp", "cpp"}, {".hip", "cpp"}, {".go", "go"}};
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

// Hashes each file of the job; parses those whose hash differs from the stored one. A file
// that cannot be read, or whose batch fails to parse, keeps its stored entities.
void runJob(const Documenter& d, const batchJob& job, jobResult& out) {
  std::vector<std::string> toParse;
  for (const auto& path : job.paths) {
    Result<std::string> content = readContent(path);
    if (!content.ok()) {
      base::logError("Failed to read file", {{"path", path}, {"err", content.error()}});
      out.files.push_back({path, fileFate::kept, ""});
      continue;
    }
    std::string hash = reuse::hashOf(*content);
    const bool same = reuse::matches(*d.store, reuse::contentKey(path), hash);
    out.files.push_back({path, same ? fileFate::reused : fileFate::parsed, std::move(hash)});
    if (!same) toParse.push_back(path);
  }
  if (toParse.empty()) return;
  auto parsed = d.parser->ParseFiles(job.lang, toParse);
  if (!parsed.ok()) {
    base::logError("ParseFiles failed", {{"lang", job.lang}, {"err", parsed.error()}});
    for (auto& f : out.files) {
      if (f.fate == fileFate::parsed) f.fate = fileFate::kept;
    }
    return;
  }
  out.batch = std::move(parsed).value();
}

// Takes jobs until the queue is exhausted; each result goes to its job's own slot.
void discoveryWorker(const Documenter& d, JobQueue& queue, std::vector<jobResult>& results) {
  while (std::optional<batchJob> job = queue.pop())
    runJob(d, *job, results[job->index]);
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
      jobs.push_back(batchJob{jobs.size(), lang,
                              std::vector<std::string>(paths.begin() + i, paths.begin() + end)});
    }
  }
  return jobs;
}

std::vector<jobResult> runJobs(const Documenter& d, std::vector<batchJob> jobs) {
  std::vector<jobResult> results(jobs.size());
  // A worker count below one would leave the queue without a reader; one above the number of
  // batches would only start threads with nothing to do.
  const size_t workers = std::max<size_t>(
      1, std::min(jobs.size(), static_cast<size_t>(std::max<int64_t>(1, d.DiscoveryThreads))));
  JobQueue queue(workers);
  std::vector<std::thread> pool;
  for (size_t i = 0; i < workers; ++i) {
    pool.emplace_back([&] { discoveryWorker(d, queue, results); });
  }
  for (auto& job : jobs)
    queue.push(std::move(job));
  queue.close();
  for (auto& t : pool)
    t.join();
  return results;
}

// The stored entities of each file, in their order in the file.
std::map<std::string, std::vector<store::EntityPtr>> storedByFile(const store::ProjectStore& s) {
  std::map<std::string, std::vector<store::EntityPtr>> out;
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
// kept files, new ones for parsed files), content hashes and ambient texts.
struct Merged {
  std::vector<store::EntityPtr> all;
  std::vector<store::EntityPtr> fresh; // parsed, trivial ones already dropped
  size_t found = 0;                    // before trivial ones were dropped
  size_t reusedFiles = 0;
};

Merged mergeResults(Documenter& d, std::vector<jobResult>& results, ScanCoverage& seen) {
  const auto stored = storedByFile(*d.store);
  auto& ambient = d.store->FileAmbient;
  if (!ambient) ambient.emplace();
  Merged m;
  for (auto& r : results) {
    std::map<std::string, std::vector<store::EntityPtr>> parsed;
    for (auto& e : r.batch.entities) {
      auto p = std::make_shared<store::EntityData>(std::move(e));
      parsed[p->Metadata.Filepath].push_back(std::move(p));
    }
    for (const auto& f : r.files) {
      if (f.fate != fileFate::parsed) {
        if (f.fate == fileFate::kept) seen.unreadPaths.push_back(f.path);
        m.reusedFiles += f.fate == fileFate::reused;
        auto it = stored.find(f.path);
        if (it == stored.end()) continue;
        m.found += it->second.size();
        m.all.insert(m.all.end(), it->second.begin(), it->second.end());
        continue;
      }
      reuse::record(*d.store, reuse::contentKey(f.path), f.hash);
      ambient->erase(f.path);
      auto text = r.batch.ambient.find(f.path);
      if (text != r.batch.ambient.end()) (*ambient)[f.path] = std::move(text->second);
      const auto& list = parsed[f.path];
      m.found += list.size();
      for (const auto& e : FilterTrivialEntities(list)) {
        m.all.push_back(e);
        m.fresh.push_back(e);
      }
    }
  }
  return m;
}

} // namespace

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
  ScanCoverage seen;
  listFiles(d, filter, seen);
  const std::vector<std::string>& files = seen.listedFiles;
  base::logInfo("Scan found files", {{"count", files.size()}, {"roots", d.roots}});
  if (!files.empty()) base::logDebug("Files discovered", {{"list", files}});
  {
    std::lock_guard<std::mutex> lock(d.mu);
    d.allEntities.clear();
    d.total = static_cast<int64_t>(files.size());
  }
  std::vector<jobResult> results = runJobs(d, makeJobs(files));
  Merged m = mergeResults(d, results, seen);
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
  std::lock_guard<std::mutex> lock(d.mu);
  d.total = static_cast<int64_t>(d.allEntities.size());
  d.admittedFiles = std::move(seen.listedFiles);
  return {};
}

} // namespace kestrum::pipeline

// How much of each supported file its entities and ambient text cover.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "analysis/file_filter.h"
#include "base/log.h"
#include "base/system_error.h"
#include "pipeline/directory_walk.h"
#include "pipeline/discovery.h"

namespace kestrum::pipeline {
namespace {

// The size of the file's content. Opening never waits (a FIFO named like a source file
// would otherwise block the scan), and only regular files have a readable size.
Result<int64_t> fileSize(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::sysError("open", path, errno);
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::sysError("stat", path, err);
  if (S_ISDIR(st.st_mode)) return base::sysError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  return static_cast<int64_t>(st.st_size);
}

std::map<std::string, int64_t> coveredBytes(const Documenter& d) {
  std::map<std::string, int64_t> covered;
  for (const auto& e : d.allEntities) {
    covered[e->Metadata.Filepath] += e->Metadata.EndByte - e->Metadata.StartByte;
  }
  if (d.store->FileAmbient) {
    for (const auto& [path, text] : *d.store->FileAmbient) {
      covered[path] += static_cast<int64_t>(text.size());
    }
  }
  return covered;
}

void setCoverage(records::ProjectStore& s, const std::string& path, double coverage) {
  if (!s.FileSummaries) s.FileSummaries.emplace();
  auto& record = (*s.FileSummaries)[path];
  if (!record) record = std::make_shared<records::FileSummary>();
  record->Coverage = coverage;
}

} // namespace

double coveragePercent(int64_t coveredBytes, int64_t fileSize) {
  if (fileSize <= 0) return 0;
  return std::min(100.0, static_cast<double>(coveredBytes) / static_cast<double>(fileSize) * 100);
}

void recordCoverage(Documenter& d) {
  const std::map<std::string, int64_t> covered = coveredBytes(d);
  // A file reached twice (roots that overlap) gets one record, under the path it was met by
  // first, as the scan lists it. One root's walk follows no link below it and so meets each
  // file once: only several roots need the files' real paths.
  const bool overlapPossible = d.roots.size() > 1;
  std::set<std::string> resolved;
  for (const auto& root : d.roots) {
    walkDirectory(root, [&](const std::string& path, bool isDir, const std::optional<Error>& err) {
      if (err || isDir || !analysis::isSupported(path)) return;
      if (overlapPossible && !resolved.insert(resolvedPath(path)).second) return;
      Result<int64_t> size = fileSize(path);
      if (!size.ok()) {
        base::logWarn("Failed to read file for coverage calculation",
                      {{"path", path}, {"err", size.error()}});
        return;
      }
      auto it = covered.find(path);
      setCoverage(*d.store, path, coveragePercent(it == covered.end() ? 0 : it->second, *size));
    });
  }
}

} // namespace kestrum::pipeline

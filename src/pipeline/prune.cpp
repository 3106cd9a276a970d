// The removal of what a scanned tree no longer holds. The answers of removed records stay
// with the run (Documenter::retired), so a moved item asked the same way takes them.
#include <set>
#include <unordered_set>

#include "base/log.h"
#include "base/path.h"
#include "pipeline/discovery.h"
#include "pipeline/reuse.h"

namespace kestrum::pipeline {
namespace {

// Decides from the scan's coverage whether a stored path may go. listed holds the files the scan
// listed, kept as a set for lookups.
struct Judge {
  const ScanCoverage& seen;
  std::set<std::string> listed;

  // Below a read root and at or below nothing that could not be read.
  bool removable(const std::string& path) const {
    // Any read root may cover the path, but any unread path above it vetoes removal. For example,
    // with root "src" and unread "src/gen", "src/gen/a.cpp" is kept.
    bool covered = false;
    for (const auto& root : seen.readRoots)
      covered = covered || base::isWithinPath(root, path);
    if (!covered) return false;
    for (const auto& unread : seen.unreadPaths) {
      if (base::isWithinPath(unread, path)) return false;
    }
    return true;
  }
  bool vanished(const std::string& path) const {
    // For path-keyed tables: a path the scan listed is never vanished, even when it is covered.
    return listed.count(path) == 0 && removable(path);
  }
};

template <typename Table> size_t eraseVanished(std::optional<Table>& table, const Judge& judge) {
  if (!table) return 0;
  // Returns how many entries were erased; a table that is absent counts as 0.
  return std::erase_if(*table, [&](const auto& entry) { return judge.vanished(entry.first); });
}

// Entities of this store's tables that the scan did not find; returns their IDs.
std::set<int64_t> removeEntities(Documenter& d, const Judge& judge) {
  std::set<int64_t> removed;
  std::unordered_set<int64_t> live;
  for (const auto& e : d.allEntities)
    live.insert(e->ID);
  auto& s = *d.store;
  if (!s.Entities) return removed;
  std::erase_if(*s.Entities, [&](const auto& entry) {
    const auto& [id, e] = entry;
    // An entity stays if this scan found its ID, or if its file lies outside the read coverage. A
    // null entry whose ID was not found is removed whatever its path.
    if (live.count(id) != 0 || (e && !judge.removable(e->Metadata.Filepath))) return false;
    // Retired before the erase, so its answers stay with the run for a moved item.
    retireEntity(d.retired, s, id);
    removed.insert(id);
    return true;
  });
  // Index entries pointing at removed IDs go too, so no lookup finds a missing entity.
  if (s.EntityIndex) {
    std::erase_if(*s.EntityIndex,
                  [&](const auto& entry) { return removed.count(entry.second) != 0; });
  }
  // A similarity pair is dropped when either side was removed.
  std::erase_if(s.Dependencies, [&](const records::SimilarityPair& p) {
    return removed.count(p.EntityA) != 0 || removed.count(p.EntityB) != 0;
  });
  for (int64_t id : removed) {
    reuse::forget(s, reuse::entityKey(id));
    reuse::forget(s, reuse::refineKey(id));
  }
  return removed;
}

void removeFileRecords(Documenter& d, const Judge& judge,
                       const std::set<std::string>& withEntities) {
  auto& s = *d.store;
  eraseVanished(s.LintIssues, judge);
  eraseVanished(s.FileAmbient, judge);
  if (s.FileSummaries) {
    std::erase_if(*s.FileSummaries, [&](const auto& entry) {
      const std::string& path = entry.first;
      // Uses removable rather than vanished: a covered file summary stays only while some current
      // entity has that file path, even if the scan listed the file.
      if (withEntities.count(path) != 0 || !judge.removable(path)) return false;
      retireFile(d.retired, s, path);
      reuse::forget(s, reuse::fileKey(path));
      return true;
    });
  }
  if (s.InputHashes) {
    std::erase_if(*s.InputHashes, [&](const auto& entry) {
      // Only keys that start with the prefix contentKey gives for an empty path are tested; the
      // rest of the key is judged as a file path.
      const std::string prefix = reuse::contentKey("");
      return entry.first.starts_with(prefix) && judge.vanished(entry.first.substr(prefix.size()));
    });
  }
}

void removeFolderRecords(Documenter& d, const Judge& judge) {
  auto& s = *d.store;
  if (!s.FolderSummaries) return;
  std::set<std::string> folders;
  // Holds only the immediate folders of current entities' files. A covered folder summary with no
  // entity directly in that folder is removed.
  for (const auto& e : d.allEntities)
    folders.insert(base::dirPart(e->Metadata.Filepath));
  std::erase_if(*s.FolderSummaries, [&](const auto& entry) {
    const std::string& folder = entry.first;
    if (folders.count(folder) != 0 || !judge.removable(folder)) return false;
    retireFolder(d.retired, s, folder);
    reuse::forget(s, reuse::folderKey(folder));
    return true;
  });
}

} // namespace

void pruneVanished(Documenter& d, const ScanCoverage& seen) {
  Judge judge{seen, std::set<std::string>(seen.listedFiles.begin(), seen.listedFiles.end())};
  const std::set<int64_t> removed = removeEntities(d, judge);
  std::set<std::string> withEntities;
  for (const auto& e : d.allEntities)
    withEntities.insert(e->Metadata.Filepath);
  removeFileRecords(d, judge, withEntities);
  removeFolderRecords(d, judge);
  if (!removed.empty()) {
    base::logInfo("Removed entities no longer found", {{"count", removed.size()}});
  }
}

} // namespace kestrum::pipeline

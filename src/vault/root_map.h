// Which project root a stored source path belongs to, and where below that root it lies. A
// store made from several roots records only the first as ProjectRoot; the others are found
// from the paths that lie outside it, so that each root gets a vault folder of its own and no
// path ever climbs out of the vault.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kestrum::vault {

struct SourceLocation {
  size_t root = 0;                   // index into RootMap::rootNames()
  std::vector<std::string> elements; // the path below its root, never "." or ".."
};

struct SourcePath {
  std::string path;
  bool folder = false; // names a folder rather than a file
};

class RootMap {
public:
  // `paths`: every source path the vault shows. Paths inside `projectRoot` (as the vault
  // relative path puts it) belong to root 0. The others are grouped by their first element
  // outside it (the first element after the leading ".." elements, or the first element of an
  // absolute path); a group's root is the longest folder that holds every path of the group.
  RootMap(const std::string& projectRoot, const std::vector<SourcePath>& paths);

  SourceLocation locate(const std::string& path) const;
  // The base name of each root, root 0 first (for "." and "/" roots: "project").
  const std::vector<std::string>& rootNames() const { return names_; }

private:
  struct Split {
    std::string group; // empty for root 0
    std::vector<std::string> rest;
  };
  Split split(const std::string& path) const;

  std::string projectRoot_;
  std::vector<std::string> names_;
  std::map<std::string, size_t> groupIndex_;
  std::map<std::string, std::vector<std::string>> groupPrefix_;
};

} // namespace kestrum::vault

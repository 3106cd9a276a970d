/*
 * Assigns each stored source path a project root and the folder elements below it. The constructor
 * splits every path and groups those outside root 0 by their run of leading ".." elements plus one
 * element, or by the first element of an absolute path. It narrows each group's prefix to the
 * folders that all of the group's paths share. locate splits a path the same way and strips that
 * prefix.
 */
#include "vault/root_map.h"

#include <algorithm>

#include "base/path.h"
#include "base/strings.h"
#include "vault/vault_paths.h"

namespace kestrum::vault {
namespace {

std::vector<std::string> elementsOf(const std::string& cleaned) {
  std::vector<std::string> out;
  // A leading or doubled "/" gives empty elements, which are dropped, so "/usr//lib" becomes
  // {"usr", "lib"}.
  for (std::string& e : base::splitString(cleaned, "/")) {
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  }
  return out;
}

std::string rootName(const std::vector<std::string>& elements) {
  if (elements.empty() || elements.back() == "..") return "project";
  return elements.back();
}

std::vector<std::string> commonPrefix(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  // {"a","b","c"} and {"a","b","d"} give {"a","b"}.
  return {a.begin(), mismatch.first};
}

} // namespace

RootMap::RootMap(const std::string& projectRoot, const std::vector<SourcePath>& paths)
    : projectRoot_(projectRoot) {
  names_.push_back(rootName(elementsOf(base::cleanPath(projectRoot))));
  std::map<std::string, std::vector<std::string>> prefixes;
  for (const SourcePath& p : paths) {
    Split s = split(p.path);
    if (s.group.empty()) continue;
    // A file's own name is dropped so that the prefix is a folder. For example, "../x/src/a.c" and
    // "../x/src/b/c.c" in group "../x" leave {"src"} and {"src","b"}, which narrow to {"src"}, so
    // the root is named "src".
    if (!p.folder && !s.rest.empty()) s.rest.pop_back();
    auto [it, fresh] = prefixes.try_emplace(s.group, s.rest);
    if (!fresh) it->second = commonPrefix(it->second, s.rest);
  }
  for (const auto& [group, prefix] : prefixes) {
    std::vector<std::string> rootElements = elementsOf(group);
    rootElements.insert(rootElements.end(), prefix.begin(), prefix.end());
    // Group indexes follow the map's sorted group order and start at 1, after the project root.
    groupIndex_[group] = names_.size();
    groupPrefix_[group] = prefix;
    names_.push_back(rootName(rootElements));
  }
}

RootMap::Split RootMap::split(const std::string& path) const {
  const std::string rel = base::cleanPath(vaultRelativePath(projectRoot_, path));
  std::vector<std::string> elements = elementsOf(rel);
  if (!base::isAbsPath(rel) && (elements.empty() || elements.front() != "..")) {
    return {"", elements};
  }
  size_t k = 0;
  while (k < elements.size() && elements[k] == "..")
    ++k;
  // The group is the leading ".." run plus one element; a path made only of ".." elements has no
  // element to add.
  const size_t groupSize = std::min(k + 1, elements.size());
  std::string group = base::isAbsPath(rel) ? "/" : "";
  for (size_t i = 0; i < groupSize; ++i)
    group += (i ? "/" : "") + elements[i];
  return {group, {elements.begin() + static_cast<std::ptrdiff_t>(groupSize), elements.end()}};
}

SourceLocation RootMap::locate(const std::string& path) const {
  Split s = split(path);
  if (s.group.empty()) return {0, std::move(s.rest)};
  const auto it = groupIndex_.find(s.group);
  // A group that the constructor never saw falls back to root 0 with the rest of the path.
  if (it == groupIndex_.end()) return {0, std::move(s.rest)};
  const std::vector<std::string>& prefix = groupPrefix_.at(s.group);
  // The prefix is cut only when the rest begins with all of it; otherwise the rest stays whole.
  if (std::equal(prefix.begin(), prefix.end(), s.rest.begin(),
                 s.rest.begin() +
                     static_cast<std::ptrdiff_t>(std::min(prefix.size(), s.rest.size()))) &&
      s.rest.size() >= prefix.size()) {
    s.rest.erase(s.rest.begin(), s.rest.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  }
  return {it->second, std::move(s.rest)};
}

} // namespace kestrum::vault

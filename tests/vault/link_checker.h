// Checks an exported vault the way a reader's tools see it: Obsidian resolving wiki links,
// Windows and macOS accepting the names.
#pragma once

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vault/tree.h"

namespace kestrum::vault::testing {

// Whether one path element may be a file or folder name on Windows (and so on macOS and
// Linux) and an Obsidian note name: no reserved or control character, no trailing dot or space,
// no device name, at most 255 bytes, and no leading dot (Obsidian hides such files).
inline bool validElement(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("<>:\"/\\|?*#^[]").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  if (name.back() == '.' || name.back() == ' ' || name.front() == '.') return false;
  std::string stem = name.substr(0, name.find('.'));
  std::transform(stem.begin(), stem.end(), stem.begin(), ::toupper);
  static const std::set<std::string> kDevices = {"CON",  "PRN",  "AUX",  "NUL",  "COM0", "COM1",
                                                 "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
                                                 "COM8", "COM9", "LPT0", "LPT1", "LPT2", "LPT3",
                                                 "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  return !kDevices.contains(stem);
}

struct VaultReport {
  std::vector<std::string> invalidNames;   // paths with an element Windows or Obsidian refuses
  std::vector<std::string> caseCollisions; // paths equal to another but for case
  std::vector<std::string> dangling;       // "page -> target" for links that find no page
  std::set<std::string> unreachable;       // pages not reached from the project page
  size_t links = 0;
};

// The page a link target leads to, as Obsidian finds it: the exact vault path (with or without
// ".md"), else the one page with that file name; empty when there is none or several.
inline std::string resolveLink(std::string target, const std::set<std::string>& pages) {
  target = target.substr(0, target.find_first_of("#^"));
  for (const std::string& candidate : {target, target + ".md"}) {
    if (pages.contains(candidate)) return candidate;
  }
  std::string name = target.substr(target.find_last_of('/') + 1);
  if (!name.ends_with(".md")) name += ".md";
  std::string found;
  for (const std::string& page : pages) {
    if (page == name || page.ends_with("/" + name)) {
      if (!found.empty()) return "";
      found = page;
    }
  }
  return found;
}

inline VaultReport checkVault(const std::filesystem::path& vault) {
  VaultReport report;
  std::set<std::string> pages;
  std::map<std::string, std::string> folded;
  for (const std::string& rel : listTree(vault)) {
    std::string path = rel.ends_with("/") ? rel.substr(0, rel.size() - 1) : rel;
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (!validElement(name)) report.invalidNames.push_back(path);
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto [it, fresh] = folded.emplace(lower, path); !fresh) {
      report.caseCollisions.push_back(path + " ~ " + it->second);
    }
    if (!rel.ends_with("/")) pages.insert(path);
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const WikiLink& l : wikiLinks(vault)) {
    ++report.links;
    const std::string to = resolveLink(l.target, pages);
    if (to.empty())
      report.dangling.push_back(l.page + " -> " + l.target);
    else
      out[l.page].push_back(to);
  }
  std::set<std::string> seen{"Project_Kestrumation.md"};
  std::deque<std::string> queue{"Project_Kestrumation.md"};
  while (!queue.empty()) {
    for (const std::string& to : out[queue.front()]) {
      if (seen.insert(to).second) queue.push_back(to);
    }
    queue.pop_front();
  }
  for (const std::string& page : pages) {
    if (!seen.contains(page)) report.unreachable.insert(page);
  }
  return report;
}

} // namespace kestrum::vault::testing

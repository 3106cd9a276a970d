// Listing a directory tree for the vault tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kestrum::vault::testing {

// Every path below `dir`, relative to it, directories with a trailing "/", sorted.
inline std::vector<std::string> listTree(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).generic_string();
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The names of the entries directly in `dir`, sorted.
inline std::vector<std::string> namesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct WikiLink {
  std::string page;   // the page holding the link
  std::string target; // the text before "|" or "]]"
};

// Every "[[target]]" and "[[target|label]]" in the pages below `vault`.
inline std::vector<WikiLink> wikiLinks(const std::filesystem::path& vault) {
  static const std::regex kLink(R"(\[\[([^\]|]*)(\|[^\]]*)?\]\])");
  std::vector<WikiLink> links;
  for (const std::string& rel : listTree(vault)) {
    if (rel.ends_with("/")) continue;
    std::ifstream in(vault / rel, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (auto it = std::sregex_iterator(s.begin(), s.end(), kLink); it != std::sregex_iterator();
         ++it) {
      links.push_back({rel, (*it)[1].str()});
    }
  }
  return links;
}

} // namespace kestrum::vault::testing

// Listing a directory tree for the vault tests.
#pragma once

#include <algorithm>
#include <filesystem>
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

} // namespace kestrum::vault::testing

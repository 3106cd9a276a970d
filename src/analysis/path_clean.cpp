/*
 * Splits the path on '/' into a stack of elements, where "." and empty elements are ignored and
 * each ".." pops the previous ordinary element, then rejoins the stack with the root slash
 * restored.
 */
#include "analysis/path_clean.h"

#include <vector>

namespace kestrum::analysis {

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t backSteps = 0; // leading ".." elements of a relative path, which cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      j = path.size();
    }
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") {
      continue;
    }
    if (elem == "..") {
      // backSteps keeps ".." from popping an earlier kept "..": "../../a/.." pushes two, pushes
      // "a", pops it, giving "../..".
      if (parts.size() > backSteps) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++backSteps;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  if (rooted) {
    out.push_back('/');
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out.push_back('/');
    }
    out.append(parts[k]);
  }
  // Only a relative path that resolves to nothing lands here, e.g. "a/.." gives ".".
  if (out.empty()) {
    return ".";
  }
  return out;
}

} // namespace kestrum::analysis

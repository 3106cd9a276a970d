#include "analysis/file_filter.h"

#include <re2/re2.h>

#include <array>

#include "analysis/path_clean.h"
#include "analysis/utf8_text.h"

namespace kestrum::analysis {
namespace {

constexpr std::array<std::string_view, 10> kSupportedExtensions = {
    ".go", ".py", ".c", ".cpp", ".cc", ".cxx", ".h", ".hpp", ".cu", ".cuh"};

} // namespace

bool isSupported(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  std::string_view ext = name.substr(dot);
  if (ext.size() > 4) {
    return false; // longer than every supported extension
  }
  std::string lowered(ext);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
  for (std::string_view supported : kSupportedExtensions) {
    if (lowered == supported) {
      return true;
    }
  }
  return false;
}

Filter::Filter(std::vector<std::string> excludeDirs,
               std::vector<GitignorePattern> gitignorePatterns)
    : excludeDirs_(std::move(excludeDirs)), gitignorePatterns_(std::move(gitignorePatterns)) {
  patterns_ = ParseExcludePatterns(excludeDirs_);
  patterns_.insert(patterns_.end(), gitignorePatterns_.begin(), gitignorePatterns_.end());
}

Filter NewFilter(std::vector<std::string> excludeDirs,
                 std::vector<GitignorePattern> gitignorePatterns) {
  return Filter(std::move(excludeDirs), std::move(gitignorePatterns));
}

bool Filter::isExcluded(std::string_view path) const {
  const std::string cleaned = cleanPath(path);
  if (cleaned == ".git" || cleaned.rfind(".git/", 0) == 0) {
    return true;
  }
  const bool hasSlash = cleaned.find('/') != std::string::npos;
  const ValidUtf8View text(cleaned); // converted once for every pattern
  bool excluded = false;
  for (const GitignorePattern& pattern : patterns_) {
    if (pattern.dirOnly && !hasSlash) {
      continue;
    }
    if (pattern.regex && re2::RE2::FullMatch(text.text(), *pattern.regex)) {
      excluded = !pattern.negate;
    }
  }
  return excluded;
}

bool Filter::IsIncluded(std::string_view path, bool isDirectory) const {
  if (isDirectory) {
    return false;
  }
  if (isExcluded(path)) {
    return false;
  }
  return isSupported(path);
}

} // namespace kestrum::analysis

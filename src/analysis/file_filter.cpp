/*
 * Decides which paths a scan reads. A Filter keeps one ordered pattern list: the exclude-directory
 * patterns first, then the gitignore patterns in the order they were added, with firstLine_
 * marking where the gitignore lines begin. verdict applies each pattern that fits in order, so the
 * last match wins and a negated pattern re-includes. The ancestors of a path are judged by the
 * gitignore lines only, while the entry itself is judged by every pattern. Paths under .git are
 * always excluded, and only files with a scanned extension are included.
 */
#include "analysis/file_filter.h"

#include <re2/re2.h>

#include <iterator>
#include <optional>

#include "analysis/languages/registry.h"
#include "analysis/path_clean.h"
#include "analysis/utf8_text.h"

namespace kestrum::analysis {
namespace {

// A line from an ignore file above the top of the scan sees the path from its own directory;
// paths that lead out of that directory, or absolute ones, are not its to judge.
bool matchesFromAbove(const GitignorePattern& pattern, const std::string& cleaned) {
  // An absolute path can never lie under the ignore file's directory.
  if (!cleaned.empty() && cleaned.front() == '/') return false;
  // For example, with prefix "tool", the path "../../x" cleans to "../x" and is rejected, while
  // "src/a.c" becomes "tool/src/a.c" and is matched.
  const std::string path = cleanPath(pattern.prefix + "/" + cleaned);
  if (path == ".." || path.rfind("../", 0) == 0) return false;
  return pattern.matches(path);
}

} // namespace

bool isSupported(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  std::string_view ext = name.substr(dot);
  // An extension longer than any scanned one is rejected before it is copied.
  if (ext.size() > longestScannedExtension()) {
    return false;
  }
  std::string lowered(ext);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
  }
  return isScannedExtension(lowered);
}

Filter::Filter(std::vector<std::string> excludeDirs,
               std::vector<GitignorePattern> gitignorePatterns)
    : excludeDirs_(std::move(excludeDirs)), gitignorePatterns_(std::move(gitignorePatterns)) {
  patterns_ = ParseExcludePatterns(excludeDirs_);
  // firstLine_ counts the exclude patterns, so indices from it onward are gitignore lines. Later
  // additions are appended after them and keep this split.
  firstLine_ = patterns_.size();
  patterns_.insert(patterns_.end(), gitignorePatterns_.begin(), gitignorePatterns_.end());
}

Filter NewFilter(std::vector<std::string> excludeDirs,
                 std::vector<GitignorePattern> gitignorePatterns) {
  return Filter(std::move(excludeDirs), std::move(gitignorePatterns));
}

void Filter::addGitignorePatterns(std::vector<GitignorePattern> patterns) {
  // The patterns are copied into gitignorePatterns_ before they are moved into patterns_. The
  // reverse order would copy moved-from elements.
  gitignorePatterns_.insert(gitignorePatterns_.end(), patterns.begin(), patterns.end());
  patterns_.insert(patterns_.end(), std::make_move_iterator(patterns.begin()),
                   std::make_move_iterator(patterns.end()));
}

std::optional<bool> Filter::verdict(const std::string& cleaned, bool isDirectory,
                                    bool lines) const {
  // A pattern marked needsSlash is skipped for a single-component path.
  const bool hasSlash = cleaned.find('/') != std::string::npos;
  const ValidUtf8View text(cleaned); // converted once for every pattern of the top
  std::optional<bool> excluded;
  // With `lines` set, the exclude-directory patterns are skipped.
  for (size_t i = lines ? firstLine_ : 0; i < patterns_.size(); ++i) {
    const GitignorePattern& pattern = patterns_[i];
    if ((pattern.needsSlash && !hasSlash) || (pattern.dirOnly && !isDirectory)) {
      continue;
    }
    bool matched = false;
    // Three cases: a pattern from an ignore file above the scan top; a root-level pattern whose
    // regex must match the whole path; or a pattern from a subdirectory's ignore file at `base`.
    // The last sees only paths strictly below base. For example, with base "src", "src/a.c" is
    // tested as "a.c", while "src" and "srcx/a" never match.
    if (!pattern.prefix.empty()) {
      matched = matchesFromAbove(pattern, cleaned);
    } else if (pattern.base.empty()) {
      matched = pattern.regex && re2::RE2::FullMatch(text.text(), *pattern.regex);
    } else if (cleaned.size() > pattern.base.size() + 1 &&
               cleaned.compare(0, pattern.base.size(), pattern.base) == 0 &&
               cleaned[pattern.base.size()] == '/') {
      matched = pattern.matches(std::string_view(cleaned).substr(pattern.base.size() + 1));
    }
    if (matched) {
      // A later match overrides an earlier one, and a negated pattern re-includes.
      excluded = !pattern.negate;
    }
  }
  // nullopt means no pattern matched, which callers read as not excluded.
  return excluded;
}

bool Filter::isExcludedDirectory(std::string_view path) const {
  return verdict(cleanPath(path), true, true).value_or(false);
}

bool Filter::excludedAsEntry(std::string_view path, bool isDirectory, bool checkParents) const {
  const std::string cleaned = cleanPath(path);
  if (cleaned == ".git" || cleaned.rfind(".git/", 0) == 0) {
    return true;
  }
  if (checkParents) {
    // Each proper ancestor is checked, so "a/b/c.c" checks "a" and then "a/b". Starting the search
    // at index 1 keeps a leading "/" from giving an empty ancestor.
    for (size_t slash = cleaned.find('/', 1); slash != std::string::npos;
         slash = cleaned.find('/', slash + 1)) {
      if (verdict(cleaned.substr(0, slash), true, true).value_or(false)) {
        return true;
      }
    }
  }
  return verdict(cleaned, isDirectory, false).value_or(false);
}

bool Filter::isExcluded(std::string_view path) const { return excludedAsEntry(path, false, true); }

bool Filter::IsIncluded(std::string_view path, bool isDirectory) const {
  // Directories are never included as entries.
  if (isDirectory) {
    return false;
  }
  if (isExcluded(path)) {
    return false;
  }
  return isSupported(path);
}

bool Filter::IsIncludedInWalk(std::string_view path, bool isDirectory) const {
  // The cheap extension test runs first. Ancestor directories are not checked here, only the
  // entry's own verdict.
  if (isDirectory || !isSupported(path)) {
    return false;
  }
  return !excludedAsEntry(path, false, false);
}

} // namespace kestrum::analysis

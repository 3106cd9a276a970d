// Which paths take part in a run: the supported-extension test, the exclusion test over the
// user's exclude entries and ignore-file patterns, and the readers that build those patterns.
// Paths are "/"-separated text as the directory walk produces them (root joined with the path
// below it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace kestrum::analysis {

// One compiled ignore pattern. Copies share the compiled expression, which is immutable.
struct GitignorePattern {
  bool negate = false;     // a match re-includes the path
  bool anchored = false;   // matched from the start of the path (below `base`) only
  bool dirOnly = false;    // an ignore-file line ending in "/": matches directories only
  bool needsSlash = false; // an exclude entry: only tested against paths that contain a "/"
  // The cleaned directory of the ignore file the line came from, "" for the top of the
  // scan: the pattern applies to the paths below it, matched relative to it.
  std::string base;
  // For a line of an ignore file above the top of the scan (its repository's info/exclude or
  // a parent directory's .gitignore): the top's path below that file's directory, which is
  // put in front of a path before it is matched. "" for every other line.
  std::string prefix;
  // Matches the whole (relative) path or nothing. Never null in a pattern that a reader
  // returned.
  std::shared_ptr<const re2::RE2> regex;

  // The regular expression alone, on a path relative to `base`, whatever the kind of path.
  bool matches(std::string_view cleanedPath) const;
};

// The patterns an ignore file yielded and, when reading stopped early, why. On an error the
// patterns read before it are still there.
struct GitignoreLoad {
  std::vector<GitignorePattern> patterns;
  Status status;
};

// Reads one ignore file, line by line (at most 64 KiB a line). An open failure returns no
// patterns and the open error; a read failure returns "scan <path>: <cause>". The patterns
// get `base` (the ignore file's directory, "" for the top of the scan).
GitignoreLoad LoadGitignore(const std::string& path, const std::string& base = "");

// One pattern per non-blank entry: a literal path prefix matching the path itself and
// everything below it, tested only against paths with a "/".
std::vector<GitignorePattern> ParseExcludePatterns(const std::vector<std::string>& entries);

// One ignore-file line; nullopt for blank lines, comments and lines whose expression does not
// compile. A line without a "/" (other than a trailing one) matches a name at any depth; a
// line ending in "/" matches directories only.
std::optional<GitignorePattern> parseGitignoreLine(std::string_view line);

// The wildcard translation of an ignore-file pattern into regular-expression text, without
// the outer anchors.
std::string patternToRegex(std::string_view pattern);

// The extension test: the last path element's text from its last "." on, lower-cased, is one
// the languages' entries let the scan admit (languages/registry.h): .go .py .c .cpp .cc .cxx
// .h .hpp .cu .cuh.
bool isSupported(std::string_view path);

// The file-set decision of one discovery scan. Immutable after construction, so it may be
// read from several threads.
class Filter {
public:
  Filter(std::vector<std::string> excludeDirs, std::vector<GitignorePattern> gitignorePatterns);

  // False for a directory; otherwise false when the path is excluded; otherwise the
  // extension test.
  bool IsIncluded(std::string_view path, bool isDirectory) const;
  // IsIncluded for a walk that never enters a directory for which isExcludedDirectory holds:
  // the directories above the path are not looked at again.
  bool IsIncludedInWalk(std::string_view path, bool isDirectory) const;
  // The extension test alone (the coverage walk asks only this).
  bool IsSupported(std::string_view path) const { return isSupported(path); }
  // A file path: anything inside ".git" at the top of the cleaned path; anything below a
  // directory that the ignore-file lines exclude (as git, which never looks inside such a
  // directory, so no later line re-includes it); else the last matching pattern (exclude
  // entries first, then ignore-file lines) is not negated.
  bool isExcluded(std::string_view path) const;
  // A directory the ignore-file lines exclude, judged by its own path only (its parents
  // are the caller's to judge).
  bool isExcludedDirectory(std::string_view path) const;
  // Adds the lines of an ignore file met during a walk; they take precedence over the
  // patterns already held. Not safe while other threads read the filter.
  void addGitignorePatterns(std::vector<GitignorePattern> patterns);

  const std::vector<std::string>& excludeDirs() const { return excludeDirs_; }

private:
  // The last matching pattern's verdict on the cleaned path; `lines` only the ignore-file
  // lines. Nothing when no pattern matches.
  std::optional<bool> verdict(const std::string& cleaned, bool isDirectory, bool lines) const;
  bool excludedAsEntry(std::string_view path, bool isDirectory, bool checkParents) const;

  std::vector<std::string> excludeDirs_;
  std::vector<GitignorePattern> gitignorePatterns_;
  // ParseExcludePatterns(excludeDirs_) followed by gitignorePatterns_, compiled once.
  std::vector<GitignorePattern> patterns_;
  size_t firstLine_ = 0; // index in patterns_ of the first ignore-file line
};

Filter NewFilter(std::vector<std::string> excludeDirs,
                 std::vector<GitignorePattern> gitignorePatterns);

} // namespace kestrum::analysis

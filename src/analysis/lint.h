// The external linters the languages name (languages/registry.h): golangci-lint (through
// the Go toolchain) for Go code, cppcheck for C and C++ code and pyflakes for Python code. A
// missing or failing linter is logged and gives no findings; nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace kestrum::analysis {

// The golangci-lint release the Go toolchain runs. A fixed release is fetched and checked
// against the Go checksum database, and this release still accepts "--out-format json".
inline constexpr std::string_view kGolangciLintModule =
    "github.com/golangci/golangci-lint/cmd/golangci-lint@v1.64.8";

// What a linter's run went over: its word on each file at `path`, or below it when
// `directory`. A file a run went over and reported nothing for has no findings of that linter
// (`source`, the LintIssue::Source it files under).
struct LintScope {
  std::string source;
  std::string path;
  bool directory = false;
  friend bool operator==(const LintScope&, const LintScope&) = default;
};

// The findings of linter runs and what those runs went over (runs that failed went over
// nothing).
struct LintReport {
  std::vector<records::LintIssue> issues;
  std::vector<LintScope> covered;
};

// How cppcheck (and, for `files`, pyflakes) is run. Without `files` each root is handed to
// cppcheck whole (".") and pyflakes is not run; otherwise each root gets the listed files of
// the linter's languages that lie below it (the ones discovery admitted, after exclusions and
// .gitignore), so excluded directories are not linted.
// `jobs` is its -j; `buildDir`, when not empty and `files` is given, holds a build directory
// per root (created when missing; one that is a link, not a directory or another user's is
// not used), where cppcheck keeps what it learnt of each file so that a file whose bytes are
// unchanged is not analysed again (lint_cpp_cache.h).
struct CppLintOptions {
  std::optional<std::vector<std::string>> files;
  int64_t jobs = 1;
  std::string buildDir;
};

// Runs the linters at the same time over every root and returns their findings: each
// linter's findings together and in its own order, the linter that finished first first.
std::vector<records::LintIssue> OrchestrateLinting(const std::vector<std::string>& roots);

// As above, cppcheck run as `cpp` says, with what each linter went over.
LintReport OrchestrateLintingWith(const std::vector<std::string>& roots, const CppLintOptions& cpp);

// golangci-lint findings of all roots, linted in order; roots holding no ".go" file are
// passed over. Output that is not readable JSON ends Go linting for the remaining roots.
std::vector<records::LintIssue> runGoLinter(const std::vector<std::string>& roots);

// As above, with each root whose report was read as a directory covered.
LintReport lintGoRoots(const std::vector<std::string>& roots);

// cppcheck findings of all roots, linted in order; malformed output lines are skipped.
std::vector<records::LintIssue> runCppLinter(const std::vector<std::string>& roots);

// As above, run as `options` says. A root holding none of the listed files is passed over.
std::vector<records::LintIssue> runCppLinterWith(const std::vector<std::string>& roots,
                                                 const CppLintOptions& options);

// As above, with what the runs went over: the listed files of each root cppcheck ran over,
// or the root itself without a list.
LintReport lintCppRoots(const std::vector<std::string>& roots, const CppLintOptions& options);

// pyflakes findings of the listed Python files (`options.files`; none without a list), root
// by root. Findings are warnings, syntax errors errors; a pyflakes that cannot run is logged
// once for a root holding listed files and gives nothing there.
std::vector<records::LintIssue> runPythonLinter(const std::vector<std::string>& roots,
                                                const CppLintOptions& options);

// As above, with the files of each pyflakes run that could run covered.
LintReport lintPythonRoots(const std::vector<std::string>& roots, const CppLintOptions& options);

// The findings of one pyflakes run over `root`: "file:line[:column]: message" lines, standard
// error (syntax errors: "error") first, then standard output ("warning"); other lines are
// passed over. Files are filed under lintFilePath(root, file, workingDir).
std::vector<records::LintIssue> readPyflakesOutput(const std::string& root,
                                                   const std::string& workingDir,
                                                   const std::string& err, const std::string& out);

// The cppcheck command for a root: its sources are `fileList` (a file naming one path
// relative to the root per line) or, when that is empty, the root itself.
std::vector<std::string> cppcheckCommand(const CppLintOptions& options,
                                         const std::string& fileList);

} // namespace kestrum::analysis

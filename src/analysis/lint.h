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

// How cppcheck (and, for `files`, pyflakes) is run. Without `files` each root is handed to
// cppcheck whole (".") and pyflakes is not run; otherwise each root gets the listed files of
// the linter's languages that lie below it (the ones discovery admitted, after exclusions and
// .gitignore), so excluded directories are not linted.
// `jobs` is its -j; `buildDir`, when not empty, its build directory (created when missing; one
// that is a link, not a directory or another user's is not used), where it keeps what it
// learnt of each file so an unchanged file is not analysed again.
struct CppLintOptions {
  std::optional<std::vector<std::string>> files;
  int64_t jobs = 1;
  std::string buildDir;
};

// Runs the linters at the same time over every root and returns their findings: each
// linter's findings together and in its own order, the linter that finished first first.
std::vector<records::LintIssue> OrchestrateLinting(const std::vector<std::string>& roots);

// As above, cppcheck run as `cpp` says.
std::vector<records::LintIssue> OrchestrateLintingWith(const std::vector<std::string>& roots,
                                                       const CppLintOptions& cpp);

// golangci-lint findings of all roots, linted in order; roots holding no ".go" file are
// passed over. Output that is not readable JSON ends Go linting for the remaining roots.
std::vector<records::LintIssue> runGoLinter(const std::vector<std::string>& roots);

// cppcheck findings of all roots, linted in order; malformed output lines are skipped.
std::vector<records::LintIssue> runCppLinter(const std::vector<std::string>& roots);

// As above, run as `options` says. A root holding none of the listed files is passed over.
std::vector<records::LintIssue> runCppLinterWith(const std::vector<std::string>& roots,
                                                 const CppLintOptions& options);

// pyflakes findings of the listed Python files (`options.files`; none without a list), root
// by root. Findings are warnings, syntax errors errors; a pyflakes that cannot run is logged
// once for a root holding listed files and gives nothing there.
std::vector<records::LintIssue> runPythonLinter(const std::vector<std::string>& roots,
                                                const CppLintOptions& options);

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

// The two external linters: golangci-lint (through the Go toolchain) for Go code and
// cppcheck for C and C++ code. A missing or failing linter is logged and gives no findings;
// nothing here fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace kestrum::analysis {

// The golangci-lint release the Go toolchain runs. A fixed release is fetched and checked
// against the Go checksum database, and this release still accepts "--out-format json".
inline constexpr std::string_view kGolangciLintModule =
    "github.com/golangci/golangci-lint/cmd/golangci-lint@v1.64.8";

// Runs both linters at the same time over every root and returns their findings: each
// linter's findings together and in its own order, the linter that finished first first.
std::vector<store::LintIssue> OrchestrateLinting(const std::vector<std::string>& roots);

// golangci-lint findings of all roots, linted in order; roots holding no ".go" file are
// passed over. Output that is not readable JSON ends Go linting for the remaining roots.
std::vector<store::LintIssue> runGoLinter(const std::vector<std::string>& roots);

// cppcheck findings of all roots, linted in order; malformed output lines are skipped.
std::vector<store::LintIssue> runCppLinter(const std::vector<std::string>& roots);

} // namespace kestrum::analysis

#include <filesystem>
#include <vector>

#include "analysis/lint.h"
#include "analysis/lint_go_output.h"
#include "analysis/lint_path.h"
#include "analysis/lint_process.h"
#include "base/log.h"

namespace kestrum::analysis {
namespace {

namespace fs = std::filesystem;

// Whether the tree under `root` holds an entry that is not a directory (links are not
// followed) and whose name ends in ".go". Entries that cannot be read are passed over; only
// a root that cannot be read at all is an error.
Result<bool> holdsGoFile(const std::string& root) {
  std::error_code ec;
  fs::directory_iterator first(root, ec);
  if (ec) return Error(ec.message());
  std::vector<fs::directory_iterator> stack;
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    fs::directory_iterator& it = stack.back();
    if (it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    const fs::directory_entry entry = *it;
    it.increment(ec);
    if (ec) it = fs::directory_iterator();
    std::error_code statEc;
    if (entry.symlink_status(statEc).type() == fs::file_type::directory) {
      std::error_code openEc;
      fs::directory_iterator sub(entry.path(), openEc);
      if (!openEc) stack.push_back(std::move(sub));
      continue;
    }
    if (!statEc && entry.path().filename().string().ends_with(".go")) return true;
  }
  return false;
}

std::vector<std::string> goLinterCommand() {
  return {"go", "run", std::string(kGolangciLintModule), "run", "--out-format", "json", "./..."};
}

void appendIssues(const std::string& root, const std::string& workingDir,
                  const std::vector<GolangciIssue>& found,
                  std::vector<records::LintIssue>& issues) {
  for (const GolangciIssue& g : found) {
    if (g.Filename.empty() || g.Line <= 0) {
      base::logWarn("Skipping golangci-lint issue with invalid fields",
                    {{"filename", g.Filename},
                     {"line", static_cast<long long>(g.Line)},
                     {"message", g.Text}});
      continue;
    }
    records::LintIssue issue;
    issue.File = lintFilePath(root, g.Filename, workingDir);
    issue.Line = g.Line;
    issue.Column = g.Column;
    issue.Severity = g.Severity == "error" ? "error" : "warning";
    issue.Message = g.Text;
    issue.Linter = g.FromLinter;
    issue.Source = "golangci-lint";
    issues.push_back(std::move(issue));
  }
}

} // namespace

std::vector<records::LintIssue> runGoLinter(const std::vector<std::string>& roots) {
  return lintGoRoots(roots).issues;
}

LintReport lintGoRoots(const std::vector<std::string>& roots) {
  const std::string workingDir = currentWorkingDir();
  LintReport report;
  for (const std::string& root : roots) {
    Result<bool> found = holdsGoFile(root);
    if (!found.ok()) {
      base::logWarn("Directory walk failed while checking for Go files",
                    {{"root", root}, {"err", found.error()}});
      continue;
    }
    if (!*found) continue;
    const ChildRun run = runChild(goLinterCommand(), root, lintLimits());
    if (!usableRun("golangci-lint", root, run)) continue;
    // golangci-lint ends with a failure status whenever it reports issues, so only a
    // failure without output means it did not run.
    if (run.failed() && run.out.empty()) {
      base::logWarn("golangci-lint failed to execute, skipping Go linting",
                    {{"root", root}, {"stderr", run.err}});
      continue;
    }
    Result<std::vector<GolangciIssue>> decoded = decodeGolangciReport(run.out);
    if (!decoded.ok()) {
      base::logWarn("golangci-lint produced malformed JSON output",
                    {{"root", root}, {"err", decoded.error()}, {"output_len", run.out.size()}});
      break;
    }
    appendIssues(root, workingDir, *decoded, report.issues);
    // golangci-lint goes over every package below the root ("./...").
    report.covered.push_back({"golangci-lint", lintFilePath(root, ".", workingDir), true});
  }
  return report;
}

} // namespace kestrum::analysis

#include <iterator>
#include <vector>

#include "analysis/lint.h"
#include "analysis/lint_cpp_output.h"
#include "analysis/lint_path.h"
#include "analysis/lint_process.h"
#include "base/log.h"

namespace kestrum::analysis {
namespace {

const std::vector<std::string> kCppcheckCommand = {
    "cppcheck", "--template={file}:{line}:[{severity}]:{message}",
    "--enable=warning,style,performance,portability", "--quiet", "."};

} // namespace

std::vector<store::LintIssue> runCppLinter(const std::vector<std::string>& roots) {
  const std::string workingDir = currentWorkingDir();
  std::vector<store::LintIssue> issues;
  for (const std::string& root : roots) {
    const ChildRun run = runChild(kCppcheckCommand, root, lintLimits());
    if (!usableRun("cppcheck", root, run)) continue;
    if (run.failed() && run.out.empty() && run.err.empty()) {
      base::logWarn("cppcheck failed to execute, skipping C/C++ linting", {{"root", root}});
      continue;
    }
    std::vector<store::LintIssue> found = readCppcheckOutput(root, workingDir, run.err, run.out);
    issues.insert(issues.end(), std::make_move_iterator(found.begin()),
                  std::make_move_iterator(found.end()));
  }
  return issues;
}

} // namespace kestrum::analysis

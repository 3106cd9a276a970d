// pyflakes over Python files: cheap (it reads the syntax tree only, runs nothing of the
// code) and without configuration, so every file a scan admits can be checked.
#include <algorithm>
#include <iterator>
#include <optional>

#include "analysis/languages/registry.h"
#include "analysis/lint.h"
#include "analysis/lint_path.h"
#include "analysis/lint_process.h"
#include "base/log.h"
#include "base/path.h"

namespace kestrum::analysis {
namespace {

// Files per run, so that a large tree stays well inside the argument-list limit.
constexpr size_t kFilesPerRun = 256;

// The listed Python files below `root`, relative to it.
std::vector<std::string> pythonFilesBelow(const std::string& root,
                                          const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    const Language* language = languageOfPath(f);
    if (language == nullptr || language->linter != Linter::kPyflakes) continue;
    if (!base::isWithinPath(root, f)) continue;
    auto rel = base::relPath(root, f);
    if (rel.ok() && *rel != ".") out.push_back(*rel);
  }
  return out;
}

// One run over `args`, files relative to `root`; nothing when it could not run.
std::optional<std::vector<records::LintIssue>> lintOnce(const std::string& root,
                                                        const std::vector<std::string>& args,
                                                        const std::string& workingDir) {
  std::vector<std::string> argv = {"pyflakes3"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ChildRun run = runChild(argv, root, lintLimits());
  if (!usableRun("pyflakes", root, run)) return std::nullopt;
  // pyflakes ends with status 1 whenever it reports something.
  if (run.failed() && run.out.empty() && run.err.empty()) {
    base::logWarn("pyflakes failed to execute, skipping Python linting", {{"root", root}});
    return std::nullopt;
  }
  return readPyflakesOutput(root, workingDir, run.err, run.out);
}

} // namespace

std::vector<records::LintIssue> runPythonLinter(const std::vector<std::string>& roots,
                                                const CppLintOptions& options) {
  return lintPythonRoots(roots, options).issues;
}

LintReport lintPythonRoots(const std::vector<std::string>& roots, const CppLintOptions& options) {
  LintReport report;
  if (!options.files) return report;
  const std::string workingDir = currentWorkingDir();
  for (const std::string& root : roots) {
    const std::vector<std::string> files = pythonFilesBelow(root, *options.files);
    for (size_t i = 0; i < files.size(); i += kFilesPerRun) {
      const size_t end = std::min(files.size(), i + kFilesPerRun);
      auto found = lintOnce(root, {files.begin() + long(i), files.begin() + long(end)}, workingDir);
      if (!found) break; // the next run would fail alike
      report.issues.insert(report.issues.end(), std::make_move_iterator(found->begin()),
                           std::make_move_iterator(found->end()));
      for (size_t f = i; f < end; ++f)
        report.covered.push_back({"pyflakes", lintFilePath(root, files[f], workingDir)});
    }
  }
  return report;
}

} // namespace kestrum::analysis

#include "analysis/lint.h"

#include <iterator>

#include "analysis/languages/registry.h"
#include "base/task_runner.h"

namespace kestrum::analysis {
namespace {

LintReport runLinter(Linter linter, const std::vector<std::string>& roots,
                     const CppLintOptions& cpp) {
  switch (linter) {
  case Linter::kGolangciLint:
    return lintGoRoots(roots);
  case Linter::kCppcheck:
    return lintCppRoots(roots, cpp);
  case Linter::kPyflakes:
    return lintPythonRoots(roots, cpp);
  case Linter::kNone:
    break;
  }
  return {};
}

// Each linter some language names, once, in the order the languages are listed.
std::vector<Linter> namedLinters() {
  std::vector<Linter> linters;
  for (const Language* language : allLanguages()) {
    if (language->linter == Linter::kNone) continue;
    bool seen = false;
    for (Linter l : linters)
      seen = seen || l == language->linter;
    if (!seen) linters.push_back(language->linter);
  }
  return linters;
}

} // namespace

std::vector<records::LintIssue> OrchestrateLinting(const std::vector<std::string>& roots) {
  return OrchestrateLintingWith(roots, CppLintOptions{}).issues;
}

LintReport OrchestrateLintingWith(const std::vector<std::string>& roots,
                                  const CppLintOptions& cpp) {
  // The linters run at once, each into its own list; the lists are joined in the languages'
  // order, so the findings come in the same order on every run.
  const std::vector<Linter> linters = namedLinters();
  std::vector<LintReport> found(linters.size());
  base::runTasks(linters.size(), linters.size(),
                 [&](size_t i) { found[i] = runLinter(linters[i], roots, cpp); });
  LintReport all;
  for (auto& report : found) {
    all.issues.insert(all.issues.end(), std::make_move_iterator(report.issues.begin()),
                      std::make_move_iterator(report.issues.end()));
    all.covered.insert(all.covered.end(), std::make_move_iterator(report.covered.begin()),
                       std::make_move_iterator(report.covered.end()));
  }
  return all;
}

} // namespace kestrum::analysis

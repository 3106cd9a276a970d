#include "analysis/lint.h"

#include <iterator>

#include "analysis/languages/registry.h"
#include "base/task_runner.h"

namespace kestrum::analysis {
namespace {

std::vector<records::LintIssue> runLinter(Linter linter, const std::vector<std::string>& roots,
                                          const CppLintOptions& cpp) {
  switch (linter) {
  case Linter::kGolangciLint:
    return runGoLinter(roots);
  case Linter::kCppcheck:
    return runCppLinterWith(roots, cpp);
  case Linter::kPyflakes:
    return runPythonLinter(roots, cpp);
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
  return OrchestrateLintingWith(roots, CppLintOptions{});
}

std::vector<records::LintIssue> OrchestrateLintingWith(const std::vector<std::string>& roots,
                                                       const CppLintOptions& cpp) {
  // The linters run at once, each into its own list; the lists are joined in the languages'
  // order, so the findings come in the same order on every run.
  const std::vector<Linter> linters = namedLinters();
  std::vector<std::vector<records::LintIssue>> found(linters.size());
  base::runTasks(linters.size(), linters.size(),
                 [&](size_t i) { found[i] = runLinter(linters[i], roots, cpp); });
  std::vector<records::LintIssue> all;
  for (auto& list : found)
    all.insert(all.end(), std::make_move_iterator(list.begin()),
               std::make_move_iterator(list.end()));
  return all;
}

} // namespace kestrum::analysis

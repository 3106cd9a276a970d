#include "analysis/lint.h"

#include <iterator>
#include <mutex>
#include <thread>

#include "analysis/languages/registry.h"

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
  std::vector<records::LintIssue> all;
  std::mutex allMu;
  std::vector<std::thread> tasks;
  for (Linter linter : namedLinters()) {
    tasks.emplace_back([&, linter] {
      std::vector<records::LintIssue> found = runLinter(linter, roots, cpp);
      std::lock_guard<std::mutex> lock(allMu);
      all.insert(all.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
    });
  }
  for (std::thread& task : tasks)
    task.join();
  return all;
}

} // namespace kestrum::analysis

#include "analysis/lint.h"

#include <mutex>
#include <thread>

namespace kestrum::analysis {

std::vector<records::LintIssue> OrchestrateLinting(const std::vector<std::string>& roots) {
  std::vector<records::LintIssue> all;
  std::mutex allMu;
  auto task = [&](std::vector<records::LintIssue> (*lint)(const std::vector<std::string>&)) {
    std::vector<records::LintIssue> found = lint(roots);
    std::lock_guard<std::mutex> lock(allMu);
    all.insert(all.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  };
  std::thread goTask(task, &runGoLinter);
  std::thread cppTask(task, &runCppLinter);
  goTask.join();
  cppTask.join();
  return all;
}

} // namespace kestrum::analysis

// Both linters with cppcheck run over the admitted files only.
#include <iterator>
#include <mutex>
#include <thread>

#include "analysis/lint.h"

namespace kestrum::analysis {

std::vector<records::LintIssue> OrchestrateLintingWith(const std::vector<std::string>& roots,
                                                       const CppLintOptions& cpp) {
  std::vector<records::LintIssue> all;
  std::mutex allMu;
  auto keep = [&](std::vector<records::LintIssue> found) {
    std::lock_guard<std::mutex> lock(allMu);
    all.insert(all.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  };
  std::thread goTask([&] { keep(runGoLinter(roots)); });
  std::thread cppTask([&] { keep(runCppLinterWith(roots, cpp)); });
  goTask.join();
  cppTask.join();
  return all;
}

} // namespace kestrum::analysis

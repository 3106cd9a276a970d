/*
 * Replaces the store's lint findings with a run's: Covered collects the (source, file) and
 * (source, directory) pairs the run went over, plus the pair of each reported finding;
 * MergeLintIssues erases stored findings those pairs cover, appends the run's findings while a set
 * ordered by IssueOrder skips repeats, then drops empty lists.
 */
#include "analysis/lint_merge.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "base/path.h"

namespace kestrum::analysis {
namespace {

struct IssueOrder {
  static auto fields(const records::LintIssue& i) {
    // Two findings count as the same only when all eight listed fields are equal; a different ID
    // keeps both.
    return std::tie(i.Line, i.Column, i.Message, i.Severity, i.Linter, i.Source, i.ID, i.File);
  }
  bool operator()(const records::LintIssue& a, const records::LintIssue& b) const {
    return fields(a) < fields(b);
  }
};

// What the run went over: (source, file) pairs and, for whole trees, (source, directory).
class Covered {
public:
  explicit Covered(const LintReport& report) {
    for (const LintScope& scope : report.covered)
      (scope.directory ? dirs_ : files_).emplace(scope.source, scope.path);
    // A reported finding counts as coverage, so its file's old findings from that source are
    // replaced even when the run did not list the file.
    for (const records::LintIssue& issue : report.issues)
      files_.emplace(issue.Source, issue.File);
  }
  bool covers(const std::string& source, const std::string& file) const {
    if (files_.contains({source, file})) return true;
    return std::any_of(dirs_.begin(), dirs_.end(), [&](const auto& dir) {
      // Whole trees, such as a golangci-lint root, cover any file lying within the directory.
      return dir.first == source && base::isWithinPath(dir.second, file);
    });
  }

private:
  std::set<std::pair<std::string, std::string>> files_;
  std::set<std::pair<std::string, std::string>> dirs_;
};

} // namespace

void MergeLintIssues(records::ProjectStore& store, const LintReport& report) {
  if (!store.LintIssues) store.LintIssues.emplace();
  auto& table = *store.LintIssues;
  const Covered covered(report);
  for (auto& [file, list] : table) {
    // Matched by the table's key rather than the finding's own File field.
    std::erase_if(list, [&, &file = file](const records::LintIssue& old) {
      return covered.covers(old.Source, file);
    });
  }
  std::set<records::LintIssue, IssueOrder> added;
  for (const records::LintIssue& issue : report.issues) {
    if (!added.insert(issue).second) continue;
    table[issue.File].push_back(issue);
  }
  // Lists emptied by the erasure above and never refilled are removed.
  std::erase_if(table, [](const auto& entry) { return entry.second.empty(); });
}

} // namespace kestrum::analysis

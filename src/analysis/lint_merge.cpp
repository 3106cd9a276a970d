#include "analysis/lint_merge.h"

#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace kestrum::analysis {
namespace {

struct IssueOrder {
  static auto fields(const records::LintIssue& i) {
    return std::tie(i.Line, i.Column, i.Message, i.Severity, i.Linter, i.Source, i.ID, i.File);
  }
  bool operator()(const records::LintIssue* a, const records::LintIssue* b) const {
    return fields(*a) < fields(*b);
  }
};

} // namespace

void MergeLintIssues(records::ProjectStore& store, const std::vector<records::LintIssue>& issues) {
  if (!store.LintIssues) store.LintIssues.emplace();
  auto& table = *store.LintIssues;
  // The findings each touched list holds, by value, for a look-up per finding. Lists are
  // reserved up front so the pointers into them stay valid while appending.
  std::unordered_map<std::string, std::set<const records::LintIssue*, IssueOrder>> held;
  std::unordered_map<std::string, size_t> incoming;
  for (const records::LintIssue& issue : issues)
    ++incoming[issue.File];
  for (const auto& [file, count] : incoming) {
    std::vector<records::LintIssue>& list = table[file];
    list.reserve(list.size() + count);
    auto& seen = held[file];
    for (const records::LintIssue& old : list)
      seen.insert(&old);
  }
  for (const records::LintIssue& issue : issues) {
    std::vector<records::LintIssue>& list = table[issue.File];
    if (held[issue.File].contains(&issue)) continue;
    list.push_back(issue);
    held[issue.File].insert(&list.back());
  }
}

} // namespace kestrum::analysis

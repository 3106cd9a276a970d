// Filing linter findings in the store.
#pragma once

#include <vector>

#include "records/records.h"

namespace kestrum::analysis {

// Appends each finding, in order, to the store's LintIssues list under its File (creating
// the table and the list when missing), except a finding equal in every field to one the
// list already holds. So analysing the same tree again keeps one copy of each finding
// instead of adding another per run.
// REQUIRES: the caller keeps every other task off the store while this runs.
void MergeLintIssues(records::ProjectStore& store, const std::vector<records::LintIssue>& issues);

} // namespace kestrum::analysis

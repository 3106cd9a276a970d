// Filing linter findings in the store.
#pragma once

#include "analysis/lint.h"
#include "records/records.h"

namespace kestrum::analysis {

// Files a linting run's findings in the store's LintIssues table (created when missing), a
// list per File. The run's word on a file replaces what the store held for it: the stored
// findings of a linter (LintIssue::Source) at a file the run went over with that linter
// (report.covered) or reported it for are dropped, then the run's findings are appended in
// order, each finding once (an equal finding reported again is left out). Findings of files
// the run did not go over are kept; a list left empty is removed.
// REQUIRES: the caller keeps every other task off the store while this runs.
void MergeLintIssues(records::ProjectStore& store, const LintReport& report);

} // namespace kestrum::analysis

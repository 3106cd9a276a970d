// Reading golangci-lint's JSON report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrum::analysis {

// The members of one golangci-lint issue that are used; absent members stay empty or 0.
struct GolangciIssue {
  std::string FromLinter;
  std::string Text;
  std::string Severity;
  std::string Filename;
  int64_t Line = 0;
  int64_t Column = 0;
};

// The "Issues" list of a report. Member names match without regard to ASCII case and other
// members are ignored; a null value leaves its member as it was. Fails on text that is not
// one JSON value, on a report that is not an object (or null), and on a member of the wrong
// type (a text where a number belongs, a fraction for a line number).
Result<std::vector<GolangciIssue>> decodeGolangciReport(std::string_view output);

} // namespace kestrum::analysis

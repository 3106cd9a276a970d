// Reading cppcheck's output, written with the template "{file}:{line}:[{severity}]:{message}".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/records.h"

namespace kestrum::analysis {

// The finding of one output line, filed under lintFilePath(root, file, workingDir); nothing
// (logged at debug level) for a line that is not a finding: fewer than four ":"-separated
// parts, a line number that is not a positive decimal integer, or an empty file name.
std::optional<records::LintIssue>
parseCppcheckLine(const std::string& root, const std::string& workingDir, const std::string& line);

// The findings of one cppcheck run over `root`, standard error first (cppcheck reports
// there), then standard output; blank lines are passed over.
std::vector<records::LintIssue> readCppcheckOutput(const std::string& root,
                                                   const std::string& workingDir,
                                                   const std::string& err, const std::string& out);

} // namespace kestrum::analysis

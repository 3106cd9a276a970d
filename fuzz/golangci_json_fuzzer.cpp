// Reads arbitrary bytes as a golangci-lint JSON report and files each finding's path as the
// linter run would.
#include <cstddef>
#include <cstdint>

#include "analysis/lint_go_output.h"
#include "analysis/lint_path.h"
#include "fuzz_input.h"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto report = analysis::decodeGolangciReport(fuzz::asText(data, size));
  if (!report.ok()) {
    fuzz::require(!report.error().message().empty());
    return 0;
  }
  for (const analysis::GolangciIssue& issue : *report) {
    (void)analysis::lintFilePath(".", issue.Filename, "/work/project");
    (void)analysis::lintFilePath("/work/project/sub", issue.Filename, "/work/project");
    (void)analysis::lintFilePath("../rel", issue.Filename, "/");
  }
  return 0;
}

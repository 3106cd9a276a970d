// Reads arbitrary bytes as cppcheck output: the part before the first NUL as standard error,
// the rest as standard output, under a relative and an absolute root.
#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis/lint_cpp_output.h"
#include "fuzz_input.h"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const size_t cut = text.find('\0');
  const std::string err(text.substr(0, cut));
  const std::string out(cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1));
  for (const char* root : {".", "/work/project/src"}) {
    for (const records::LintIssue& issue :
         analysis::readCppcheckOutput(root, "/work/project", err, out)) {
      fuzz::require(issue.Line > 0 && !issue.File.empty());
      fuzz::require(issue.Severity == "error" || issue.Severity == "warning" ||
                    issue.Severity == "info");
    }
  }
  return 0;
}

// pyflakes over the admitted Python files: its output read line by line, and the real
// pyflakes3 run over a small tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../fixtures/lint/lint_fixture.h"
#include "analysis/lint.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum::analysis {
namespace {

using kestrum::testing::LogCapture;
using lintfixture::NoTools;
using lintfixture::ScopedCwd;
using records::LintIssue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Builds the finding that readPyflakesOutput and runPythonLinter are expected to return: ID 0, and
// "pyflakes" in both trailing fields.
LintIssue pyIssue(std::string file, int64_t line, int64_t column, std::string severity,
                  std::string message) {
  return LintIssue{0,          std::move(file),     line,
                   column,     std::move(severity), std::move(message),
                   "pyflakes", "pyflakes"};
}

TEST(PyflakesOutput, ReadsFindingsAndPassesOverEverythingElse) {
  // Only the first stderr line has a position; the echoed source line, the caret line and the
  // unreadable-file message have none and must be passed over.
  const std::string err = "pkg/b.py:1:7: invalid syntax\n"
                          "def g(:\n"
                          "      ^\n"
                          "gone.py: No such file or directory\n";
  // Kept: a full finding, and one without a column, which gets column 0. Dropped: a non-numeric
  // line, an empty file name, a blank line and line zero.
  const std::string out = "a.py:1:1: 'os' imported but unused\n"
                          "a.py:4: a finding without a column\n"
                          "a.py:x:1: not a line number\n"
                          ":3:1: no file\n"
                          "\n"
                          "a.py:0:1: line zero\n";
  // Each file name is joined under the root "src"; stderr findings come first as "error", and
  // stdout ones follow as "warning".
  EXPECT_THAT(readPyflakesOutput("src", "", err, out),
              ElementsAre(pyIssue("src/pkg/b.py", 1, 7, "error", "invalid syntax"),
                          pyIssue("src/a.py", 1, 1, "warning", "'os' imported but unused"),
                          pyIssue("src/a.py", 4, 0, "warning", "a finding without a column")));
}

class RealPyflakesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Skips the whole fixture, so both tests below, when pyflakes3 cannot be run.
    if (::kestrum::testing::runProcess({"pyflakes3", "--version"}).exitStatus != 0) {
      GTEST_SKIP() << "pyflakes3 not found on PATH";
    }
    tmp.write("proj/a.py", "import os\n\n\ndef f():\n    return undefined_name\n");
    tmp.write("proj/pkg/b.py", "def g(:\n    pass\n");
    // Has its own unused import but is on no file list, so any finding for it would show that the
    // list was ignored.
    tmp.write("proj/excluded.py", "import sys\n");
    tmp.write("proj/main.go", "package main\n");
  }
  ::kestrum::testing::ScopedTempDir tmp;
};

TEST_F(RealPyflakesTest, LintsOnlyTheListedPythonFiles) {
  // Runs from the temp dir so the relative root and the listed paths resolve.
  ScopedCwd cwd(tmp.path());
  CppLintOptions options;
  // main.go is listed but is no Python file, so it brings nothing.
  options.files = std::vector<std::string>{"proj/a.py", "proj/pkg/b.py", "proj/main.go"};
  EXPECT_THAT(runPythonLinter({"proj"}, options),
              UnorderedElementsAre(
                  pyIssue("proj/pkg/b.py", 1, 7, "error", "invalid syntax"),
                  pyIssue("proj/a.py", 1, 1, "warning", "'os' imported but unused"),
                  pyIssue("proj/a.py", 5, 12, "warning", "undefined name 'undefined_name'")));
  // Without a list of admitted files nothing is linted.
  EXPECT_THAT(runPythonLinter({"proj"}, CppLintOptions{}), IsEmpty());
}

TEST_F(RealPyflakesTest, AMissingPyflakesIsLoggedOnlyForRootsWithPythonFiles) {
  ScopedCwd cwd(tmp.path());
  // A second root that holds only Go code.
  tmp.write("go/main.go", "package main\n");
  NoTools none;
  LogCapture log;
  CppLintOptions options;
  options.files = std::vector<std::string>{"proj/a.py", "go/main.go"};
  // With NoTools in scope pyflakes fails to execute, so nothing is found.
  EXPECT_THAT(runPythonLinter({"proj", "go"}, options), IsEmpty());
  std::vector<std::string> warned;
  // Keeps only the log lines that name pyflakes.
  for (const std::string& line : log.records()) {
    if (line.find("pyflakes") != std::string::npos) warned.push_back(line);
  }
  // One warning, for proj alone: go lists only main.go, so it gets no pyflakes warning.
  EXPECT_THAT(warned,
              ElementsAre("level=WARN msg=\"pyflakes failed to execute, skipping Python linting\" "
                          "root=proj"));
}

} // namespace
} // namespace kestrum::analysis

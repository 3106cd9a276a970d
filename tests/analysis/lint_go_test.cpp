/*
 * Tests the Go lint pass against a fake "go" from FakeTools, which answers each root directory
 * with scripted standard output, standard error and exit status and records every call. The tests
 * pin the command used to start golangci-lint, how its JSON report becomes LintIssue values
 * (member names in any case, severities, root-prefixed paths), which reports and fields are
 * rejected and with what warning, and how a failed run, malformed output, a root without Go files
 * or an unreadable root affects the other roots. The table test reuses one root and rescripts it
 * for each case, matching log records through the placeholders @ROOT@ and err=*.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../fixtures/lint/lint_fixture.h"
#include "analysis/lint.h"
#include "support/log_capture.h"

namespace kestrum::analysis {
namespace {

using kestrum::testing::LogCapture;
using lintfixture::FakeTools;
using lintfixture::NoTools;
using lintfixture::ScopedCwd;
using records::LintIssue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

LintIssue goIssue(std::string file, int64_t line, int64_t column, std::string severity,
                  std::string message, std::string linter) {
  // The tool field stays "golangci-lint" in every expected finding, while the linter field carries
  // the report's FromLinter, which is empty when the report gives none.
  return LintIssue{0,
                   std::move(file),
                   line,
                   column,
                   std::move(severity),
                   std::move(message),
                   std::move(linter),
                   "golangci-lint"};
}

class GoLinterTest : public ::testing::Test {
protected:
  // A root holding one Go file, named `name` below the temporary directory.
  std::string goRoot(const std::string& name) {
    // One main.go directly in the root is enough for it to count as holding Go files, so the
    // linter is started there.
    tmp_.write(name + "/main.go", "package main\n");
    return tmp_.file(name);
  }
  const std::filesystem::path& tmp() const { return tmp_.path(); }

  ::kestrum::testing::ScopedTempDir tmp_;
  FakeTools tools_;
};

TEST_F(GoLinterTest, StartsThePinnedLinterInTheRootWithoutInput) {
  const std::string root = goRoot("proj");
  // The two-argument script gives only standard output, here a report with an empty issue list.
  tools_.script("go", "proj", R"({"Issues":[]})");
  EXPECT_THAT(runGoLinter({root}), IsEmpty());
  const auto calls = tools_.calls("go");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, std::filesystem::canonical(root).string());
  EXPECT_EQ(calls[0].stdinTarget, "/dev/null");
  // golangci-lint is started through "go run" with the module path pinned to one release, followed
  // by its own "run" with JSON output over "./..." from the canonical root, with standard input
  // from /dev/null.
  EXPECT_THAT(calls[0].args,
              ElementsAre("run", "github.com/golangci/golangci-lint/cmd/golangci-lint@v1.64.8",
                          "run", "--out-format", "json", "./..."));
}

// One root, one scripted run: the findings it gives and the records it logs.
struct GoRunCase {
  std::string label;
  // What the fake prints on standard output and standard error, and the status it exits with.
  std::string out;
  std::string err;
  int status;
  std::vector<LintIssue> want;
  // Expected log records in order; "@ROOT@" stands for the root path and "err=*" for error text
  // that is not compared.
  std::vector<std::string> wantLog;
};

TEST_F(GoLinterTest, ReadsEachKindOfReport) {
  const std::string issues =
      R"({"Issues":[)"
      R"({"FromLinter":"govet","Text":"bad printf","Severity":"error","SourceLines":["x"],)"
      R"( "Pos":{"Filename":"main.go","Line":7,"Column":2,"Offset":99}},)"
      R"({"FromLinter":"errcheck","Text":"t2","Severity":"Error","Pos":{"Filename":"a/b.go","Line":1,"Column":0}},)"
      R"({"FromLinter":"unused","Text":"t3","Severity":"","Pos":{"Filename":"main.go","Line":3}},)"
      R"({"FromLinter":"gosec","Text":"t4","Pos":{"Filename":"main.go","Line":4,"Column":9}})"
      R"(]})";
  // Only the exact text "error" stays an error: "Error", "" and a missing Severity all give
  // "warning"; a missing Column gives 0; members such as SourceLines and Offset are ignored; every
  // path gets the "r/" prefix.
  const std::vector<LintIssue> issuesWant = {
      goIssue("r/main.go", 7, 2, "error", "bad printf", "govet"),
      goIssue("r/a/b.go", 1, 0, "warning", "t2", "errcheck"),
      goIssue("r/main.go", 3, 0, "warning", "t3", "unused"),
      goIssue("r/main.go", 4, 9, "warning", "t4", "gosec"),
  };
  // output_len is the byte length of standard output: "not json" gives 8, "[]" gives 2, and each
  // report with a text or fractional Line gives 51.
  const std::string malformed =
      R"(level=WARN msg="golangci-lint produced malformed JSON output" root=)";
  const std::vector<GoRunCase> cases = {
      {"severities: only exact \"error\" stays an error", issues, "", 0, issuesWant, {}},
      {"a failure status with output is read like success",
       issues,
       "lint found issues",
       1,
       issuesWant,
       {}},
      {"member names in any case",
       R"({"issues":[{"fromlinter":"govet","TEXT":"t","severity":"error",)"
       R"("pos":{"filename":"x.go","LINE":3,"Column":4}}]})",
       "",
       0,
       {goIssue("r/x.go", 3, 4, "error", "t", "govet")},
       {}},
      {"empty, missing and null issue lists", R"({"Issues":[]})", "", 0, {}, {}},
      {"missing issue list", R"({"Report":{}})", "", 0, {}, {}},
      {"null issue list", R"({"Issues":null})", "", 0, {}, {}},
      {"invalid fields are skipped with a warning",
       R"({"Issues":[{"Text":"line zero","Pos":{"Filename":"main.go","Line":0}},)"
       R"({"Text":"no file","Pos":{"Line":5}},{"Text":"no position"},null,)"
       R"({"FromLinter":"ok","Text":"kept","Pos":{"Filename":"main.go","Line":2}}]})",
       "",
       0,
       {goIssue("r/main.go", 2, 0, "warning", "kept", "ok")},
       {R"(level=WARN msg="Skipping golangci-lint issue with invalid fields" filename=main.go line=0 message="line zero")",
        R"(level=WARN msg="Skipping golangci-lint issue with invalid fields" filename="" line=5 message="no file")",
        R"(level=WARN msg="Skipping golangci-lint issue with invalid fields" filename="" line=0 message="no position")",
        R"(level=WARN msg="Skipping golangci-lint issue with invalid fields" filename="" line=0 message="")"}},
      {"failure without output",
       "",
       "go: cannot fetch module",
       1,
       {},
       {R"(level=WARN msg="golangci-lint failed to execute, skipping Go linting" root=@ROOT@ stderr="go: cannot fetch module")"}},
      {"empty output on success", "", "", 0, {}, {malformed + "@ROOT@ err=* output_len=0"}},
      {"text that is not JSON", "not json", "", 0, {}, {malformed + "@ROOT@ err=* output_len=8"}},
      {"a line number given as text",
       R"({"Issues":[{"Pos":{"Filename":"a.go","Line":"3"}}]})",
       "",
       0,
       {},
       {malformed + "@ROOT@ err=* output_len=51"}},
      {"a fractional line number",
       R"({"Issues":[{"Pos":{"Filename":"a.go","Line":3.5}}]})",
       "",
       0,
       {},
       {malformed + "@ROOT@ err=* output_len=51"}},
      {"a report that is a list", "[]", "", 0, {}, {malformed + "@ROOT@ err=* output_len=2"}},
  };
  // The root is absolute under tmp while the working directory is tmp itself, so every path is
  // expected with the prefix "r/".
  const std::string root = goRoot("r");
  ScopedCwd cwd(tmp());
  for (const GoRunCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Rescripting the same root replaces the previous case's answer.
    tools_.script("go", "r", c.out, c.err, c.status);
    // A capture per case, so each case sees only its own records.
    LogCapture log;
    EXPECT_EQ(runGoLinter({root}), c.want);
    const std::vector<std::string> got = log.records();
    ASSERT_EQ(got.size(), c.wantLog.size());
    for (size_t i = 0; i < got.size(); ++i) {
      std::string want = c.wantLog[i];
      // Six is the length of "@ROOT@".
      if (const size_t at = want.find("@ROOT@"); at != std::string::npos) want.replace(at, 6, root);
      // The parser's error text can vary, so only the part up to and including "err=" (star + 4)
      // and the part after "*" (star + 5) are compared; e.g. "... err=* output_len=8" checks the
      // prefix ending "err=" and the suffix " output_len=8".
      if (const size_t star = want.find("err=*"); star != std::string::npos) {
        EXPECT_TRUE(got[i].starts_with(want.substr(0, star + 4))) << got[i];
        EXPECT_TRUE(got[i].ends_with(want.substr(star + 5))) << got[i];
      } else {
        EXPECT_EQ(got[i], want);
      }
    }
  }
}

// A malformed report stops Go linting for the roots after it, not only its own.
TEST_F(GoLinterTest, MalformedOutputEndsGoLintingForTheRemainingRoots) {
  const std::vector<std::string> roots = {goRoot("r1"), goRoot("r2"), goRoot("r3")};
  const std::string one = R"({"Issues":[{"Text":"t","Pos":{"Filename":"a.go","Line":1}}]})";
  tools_.script("go", "r1", one);
  tools_.script("go", "r2", "{");
  tools_.script("go", "r3", one);
  ScopedCwd cwd(tmp());
  // r1's finding is kept although a later root failed.
  EXPECT_THAT(runGoLinter(roots), ElementsAre(goIssue("r1/a.go", 1, 0, "warning", "t", "")));
  // Two calls, r1 and r2: r3 is never started.
  EXPECT_EQ(tools_.calls("go").size(), 2u);
}

TEST_F(GoLinterTest, AFailedRunSkipsOnlyItsRoot) {
  const std::vector<std::string> roots = {goRoot("r1"), goRoot("r2")};
  // A nonzero status with empty standard output counts as a failed run; only r1 is skipped and r2
  // still runs.
  tools_.script("go", "r1", "", "cannot build", 2);
  tools_.script("go", "r2", R"({"Issues":[{"Text":"t","Pos":{"Filename":"a.go","Line":1}}]})");
  ScopedCwd cwd(tmp());
  EXPECT_THAT(runGoLinter(roots), ElementsAre(goIssue("r2/a.go", 1, 0, "warning", "t", "")));
}

TEST_F(GoLinterTest, RootsWithoutGoFilesStartNoLinter) {
  tmp_.write("c_only/main.c", "int main(void) { return 0; }\n");
  tmp_.write("c_only/upper/X.GO", "");
  tmp_.write("c_only/dir.go/inner.c", "");
  tmp_.write("deep/a/b/c/util.go", "package c\n");
  const std::string empty = tmp_.file("empty");
  std::filesystem::create_directories(empty);
  // Every root is scripted, so a call for the wrong root would show up in the recorded calls
  // rather than fail silently.
  for (const char* dir : {"c_only", "deep", "empty"})
    tools_.script("go", dir, "{}");
  runGoLinter({tmp_.file("c_only"), empty, tmp_.file("deep")});
  const auto calls = tools_.calls("go");
  // Only "deep" counts: its .go file is found at any depth, while an upper-case ".GO", a directory
  // named "dir.go" and an empty directory do not count.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, std::filesystem::canonical(tmp_.file("deep")).string());
}

TEST_F(GoLinterTest, AnUnreadableRootIsLoggedAndPassedOver) {
  const std::string missing = tmp_.file("missing");
  LogCapture log;
  EXPECT_THAT(runGoLinter({missing}), IsEmpty());
  const auto lines = log.records();
  // The walk error text varies by platform, so only the start of the record up to "err=" is
  // checked.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "level=WARN msg=\"Directory walk failed while checking for Go files\" root=" + missing +
      " err="))
      << lines[0];
  // A root whose walk failed starts no linter.
  EXPECT_TRUE(tools_.calls("go").empty());
}

TEST_F(GoLinterTest, TheDotRootKeepsTheReportedPath) {
  const std::string root = goRoot("proj");
  tools_.script("go", "proj",
                R"({"Issues":[{"Text":"t","Pos":{"Filename":"pkg/util.go","Line":4}}]})");
  ScopedCwd cwd(root);
  // With "." as the root the reported path is kept as it is.
  EXPECT_THAT(runGoLinter({"."}), ElementsAre(goIssue("pkg/util.go", 4, 0, "warning", "t", "")));
}

TEST_F(GoLinterTest, AnAbsoluteRootBecomesRelativeToTheWorkingDirectory) {
  const std::string root = goRoot("proj");
  std::filesystem::create_directories(tmp() / "elsewhere");
  tools_.script("go", "proj",
                R"({"Issues":[{"Text":"t","Pos":{"Filename":"./pkg/../util.go","Line":4}}]})");
  ScopedCwd cwd(tmp() / "elsewhere");
  // The reported "./pkg/../util.go" is cleaned to "util.go" and then made relative to
  // tmp/elsewhere, giving "../proj/util.go".
  EXPECT_THAT(runGoLinter({root}),
              ElementsAre(goIssue("../proj/util.go", 4, 0, "warning", "t", "")));
}

TEST_F(GoLinterTest, LargeOutputOnBothStreamsIsReadWhole) {
  const std::string root = goRoot("big");
  std::string report = R"({"Issues":[)";
  const int n = 3000;
  for (int i = 1; i <= n; ++i) {
    if (i > 1) report += ",";
    report += R"({"Text":"finding number )" + std::to_string(i) +
              R"(","Pos":{"Filename":"a.go","Line":)" + std::to_string(i) + "}}";
  }
  report += "]}";
  // Standard error is written first and is larger than a pipe holds.
  tools_.script("go", "big", report, std::string(1 << 20, 'e'), 1);
  const std::vector<LintIssue> got = runGoLinter({root});
  ASSERT_EQ(got.size(), static_cast<size_t>(n));
  EXPECT_EQ(got.back().Line, n);
}

TEST(GoLinterMissingTest, NoGoOnPathLogsAndGivesNothing) {
  ::kestrum::testing::ScopedTempDir tmp;
  tmp.write("main.go", "package main\n");
  // With no go on PATH the start fails; the warning carries an empty stderr, as no process wrote
  // one.
  NoTools none;
  LogCapture log;
  EXPECT_THAT(runGoLinter({tmp.path().string()}), IsEmpty());
  EXPECT_THAT(log.records(),
              ElementsAre("level=WARN msg=\"golangci-lint failed to execute, skipping Go "
                          "linting\" root=" +
                          tmp.path().string() + " stderr=\"\""));
}

} // namespace
} // namespace kestrum::analysis

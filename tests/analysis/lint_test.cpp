#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../fixtures/lint/lint_fixture.h"
#include "analysis/lint.h"
#include "analysis/lint_merge.h"
#include "analysis/lint_path.h"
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
using ::testing::UnorderedElementsAre;

TEST(LintFilePathTest, FollowsTheRootKind) {
  struct Case {
    std::string root, reported, workingDir, want;
  };
  const std::vector<Case> cases = {
      {".", "pkg/util.go", "/home/u/proj", "pkg/util.go"},
      {".", "./pkg//a/../util.go", "/home/u/proj", "pkg/util.go"},
      {"src", "a.c", "/home/u/proj", "src/a.c"},
      {"../other", "a.c", "/home/u/proj", "../other/a.c"},
      {"/home/u/proj", "pkg/util.go", "/home/u/proj", "pkg/util.go"},
      {"/home/u/proj/", "pkg/util.go", "/home/u", "proj/pkg/util.go"},
      {"/srv/code", "a.go", "/home/u", "../../srv/code/a.go"},
      {"/home/u/proj", "/abs/a.go", "/home/u/proj", "abs/a.go"},
      {"/home/u/proj", "a.go", "", "/home/u/proj/a.go"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lintFilePath(c.root, c.reported, c.workingDir), c.want)
        << c.root << " + " << c.reported << " from " << c.workingDir;
  }
}

LintIssue issue(std::string file, int64_t line, std::string message,
                std::string source = "cppcheck") {
  return LintIssue{0, std::move(file), line, 0, "warning", std::move(message), source, source};
}

TEST(MergeLintIssuesTest, CreatesTheTableAndFilesEachFindingUnderItsFile) {
  records::ProjectStore s;
  MergeLintIssues(s, {issue("a.c", 1, "x"), issue("b.c", 2, "y"), issue("a.c", 3, "z")});
  ASSERT_TRUE(s.LintIssues.has_value());
  EXPECT_EQ(s.LintIssues->size(), 2u);
  EXPECT_THAT(s.LintIssues->at("a.c"), ElementsAre(issue("a.c", 1, "x"), issue("a.c", 3, "z")));
  EXPECT_THAT(s.LintIssues->at("b.c"), ElementsAre(issue("b.c", 2, "y")));
}

TEST(MergeLintIssuesTest, ASecondRunAddsOnlyNewFindings) {
  records::ProjectStore s = records::NewProjectStore(".");
  const std::vector<LintIssue> run = {issue("a.c", 1, "x"), issue("a.c", 3, "z")};
  MergeLintIssues(s, run);
  std::vector<LintIssue> second = run;
  second.push_back(issue("a.c", 1, "x", "golangci-lint")); // differs in one field
  LintIssue otherColumn = issue("a.c", 1, "x");
  otherColumn.Column = 4;
  second.push_back(otherColumn);
  second.push_back(issue("a.c", 2, "new"));
  MergeLintIssues(s, second);
  EXPECT_THAT(s.LintIssues->at("a.c"), ElementsAre(issue("a.c", 1, "x"), issue("a.c", 3, "z"),
                                                   issue("a.c", 1, "x", "golangci-lint"),
                                                   otherColumn, issue("a.c", 2, "new")));
}

TEST(MergeLintIssuesTest, KeepsStoredFindingsAndDropsRepeatsWithinOneRun) {
  records::ProjectStore s = records::NewProjectStore(".");
  (*s.LintIssues)["a.c"] = {issue("a.c", 9, "old"), issue("a.c", 9, "old")};
  MergeLintIssues(s, {issue("a.c", 9, "old"), issue("a.c", 5, "n"), issue("a.c", 5, "n")});
  EXPECT_THAT(s.LintIssues->at("a.c"),
              ElementsAre(issue("a.c", 9, "old"), issue("a.c", 9, "old"), issue("a.c", 5, "n")));
}

TEST(OrchestrateLintingTest, KeepsEachLintersFindingsTogetherAndInOrder) {
  FakeTools tools;
  ::kestrum::testing::ScopedTempDir tmp;
  tmp.write("r1/main.go", "package main\n");
  tmp.write("r2/main.c", "");
  tools.script("go", "r1",
               R"({"Issues":[{"Text":"g1","Pos":{"Filename":"a.go","Line":1}},)"
               R"({"Text":"g2","Pos":{"Filename":"a.go","Line":2}}]})");
  tools.script("cppcheck", "r1", "", "x.c:1:[error]:c1\n");
  tools.script("cppcheck", "r2", "", "y.c:1:[error]:c2\ny.c:2:[error]:c3\n");
  ScopedCwd cwd(tmp.path());
  const std::vector<LintIssue> got = OrchestrateLinting({tmp.file("r1"), tmp.file("r2")});
  std::vector<std::string> go, cpp;
  for (const LintIssue& i : got)
    (i.Source == "golangci-lint" ? go : cpp).push_back(i.Message);
  EXPECT_THAT(go, ElementsAre("g1", "g2"));
  EXPECT_THAT(cpp, ElementsAre("c1", "c2", "c3"));
  ASSERT_EQ(got.size(), 5u);
  // One block after the other, whichever linter finished first.
  int switches = 0;
  for (size_t i = 1; i < got.size(); ++i)
    switches += got[i].Source != got[i - 1].Source;
  EXPECT_EQ(switches, 1);
}

TEST(OrchestrateLintingTest, WithoutLintersTheRunStillEndsWithWarnings) {
  ::kestrum::testing::ScopedTempDir tmp;
  tmp.write("main.go", "package main\n");
  const std::string root = tmp.path().string();
  NoTools none;
  LogCapture log;
  EXPECT_THAT(OrchestrateLinting({root}), IsEmpty());
  EXPECT_THAT(
      log.records(),
      UnorderedElementsAre(
          "level=WARN msg=\"golangci-lint failed to execute, skipping Go linting\" root=" + root +
              " stderr=\"\"",
          "level=WARN msg=\"cppcheck failed to execute, skipping C/C++ linting\" root=" + root));
}

} // namespace
} // namespace kestrum::analysis

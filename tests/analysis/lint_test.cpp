/*
 * Checks three steps of linting. lintFilePath turns a linter's reported path into one relative to
 * the working directory. MergeLintIssues folds one run's report into the project store's per-file
 * table. OrchestrateLinting runs the linters over several roots and joins their findings. The
 * merge cases carry most of the contract: a report holds findings plus the linters and paths it
 * covered, and stored findings give way where the same linter covered or reported their file. The
 * orchestration tests rely on the lint fixture's FakeTools and NoTools to script the external
 * tools or remove them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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

// Relative roots prefix the reported path ("." adds nothing), absolute roots are made relative to
// the working directory, and the result is cleaned of "./", "//" and "..". For example, root
// "/srv/code" seen from "/home/u" climbs two levels: "../../srv/code/a.go". A trailing slash on
// the root changes nothing, an absolute reported path under an absolute root loses its leading
// slash, and an empty working directory leaves the path absolute.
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

// The report's covered list is empty here, so the reported files alone decide where findings go. A
// store without a table gets one, with one key per file and findings in report order.
TEST(MergeLintIssuesTest, CreatesTheTableAndFilesEachFindingUnderItsFile) {
  records::ProjectStore s;
  MergeLintIssues(s, {{issue("a.c", 1, "x"), issue("b.c", 2, "y"), issue("a.c", 3, "z")}, {}});
  ASSERT_TRUE(s.LintIssues.has_value());
  EXPECT_EQ(s.LintIssues->size(), 2u);
  EXPECT_THAT(s.LintIssues->at("a.c"), ElementsAre(issue("a.c", 1, "x"), issue("a.c", 3, "z")));
  EXPECT_THAT(s.LintIssues->at("b.c"), ElementsAre(issue("b.c", 2, "y")));
}

TEST(MergeLintIssuesTest, ARunReplacesTheFindingsOfWhatItWentOver) {
  using Table = std::map<std::string, std::vector<LintIssue>>;
  const LintIssue go = issue("pkg/a.go", 7, "g", "golangci-lint");
  // stored is the table before the merge, run is the report, want is the table after it.
  struct Case {
    std::string name;
    Table stored;
    LintReport run;
    Table want;
  };
  const std::vector<Case> cases = {
      {"moved and fixed findings replace the old ones",
       {{"a.c", {issue("a.c", 3, "moved"), issue("a.c", 5, "fixed")}}},
       {{issue("a.c", 9, "moved")}, {{"cppcheck", "a.c"}}},
       {{"a.c", {issue("a.c", 9, "moved")}}}},
      {"a file linted clean loses its findings, an untouched one keeps them",
       {{"a.c", {issue("a.c", 3, "x")}}, {"b.c", {issue("b.c", 1, "y")}}},
       {{}, {{"cppcheck", "a.c"}}},
       {{"b.c", {issue("b.c", 1, "y")}}}},
      {"a file reported without being listed is replaced too",
       {{"h.h", {issue("h.h", 1, "old")}}},
       {{issue("h.h", 2, "new")}, {}},
       {{"h.h", {issue("h.h", 2, "new")}}}},
      {"another linter's findings at the file stay",
       {{"a.c", {issue("a.c", 1, "x"), issue("a.c", 2, "p", "pyflakes")}}},
       {{issue("a.c", 4, "x")}, {{"cppcheck", "a.c"}}},
       {{"a.c", {issue("a.c", 2, "p", "pyflakes"), issue("a.c", 4, "x")}}}},
      {"a directory covers every file below it for its linter only",
       {{"pkg/a.go", {go}},
        {"pkg/sub/b.go", {issue("pkg/sub/b.go", 1, "b", "golangci-lint")}},
        {"pkg/c.c", {issue("pkg/c.c", 1, "c")}},
        {"other/d.go", {issue("other/d.go", 1, "d", "golangci-lint")}}},
       {{}, {{"golangci-lint", "pkg", true}}},
       {{"pkg/c.c", {issue("pkg/c.c", 1, "c")}},
        {"other/d.go", {issue("other/d.go", 1, "d", "golangci-lint")}}}},
      {"the root \".\" covers everything",
       {{"pkg/a.go", {go}}},
       {{}, {{"golangci-lint", ".", true}}},
       {}},
      {"a finding reported twice is filed once",
       {{"a.c", {issue("a.c", 9, "old"), issue("a.c", 9, "old")}}},
       {{issue("a.c", 9, "old"), issue("a.c", 5, "n"), issue("a.c", 5, "n")}, {}},
       {{"a.c", {issue("a.c", 9, "old"), issue("a.c", 5, "n")}}}},
      {"a failed run (nothing covered, nothing found) keeps everything",
       {{"a.c", {issue("a.c", 1, "x")}}, {"pkg/a.go", {go}}},
       {},
       {{"a.c", {issue("a.c", 1, "x")}}, {"pkg/a.go", {go}}}},
  };
  for (const Case& c : cases) {
    records::ProjectStore s;
    // Each case starts from a fresh store that holds its own table.
    s.LintIssues = c.stored;
    MergeLintIssues(s, c.run);
    EXPECT_EQ(*s.LintIssues, c.want) << c.name;
  }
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
  // The roots are absolute paths inside the temp dir.
  const std::vector<LintIssue> got = OrchestrateLinting({tmp.file("r1"), tmp.file("r2")});
  std::vector<std::string> go, cpp;
  // Split by linter, the messages must keep the order the fake tools gave, with r1 before r2.
  for (const LintIssue& i : got)
    (i.Source == "golangci-lint" ? go : cpp).push_back(i.Message);
  EXPECT_THAT(go, ElementsAre("g1", "g2"));
  EXPECT_THAT(cpp, ElementsAre("c1", "c2", "c3"));
  ASSERT_EQ(got.size(), 5u);
  // One block after the other, whichever linter finished first.
  int switches = 0;
  // Counts changes of Source between neighbours; exactly one means two contiguous blocks.
  for (size_t i = 1; i < got.size(); ++i)
    switches += got[i].Source != got[i - 1].Source;
  EXPECT_EQ(switches, 1);
}

TEST(OrchestrateLintingTest, WithoutLintersTheRunStillEndsWithWarnings) {
  ::kestrum::testing::ScopedTempDir tmp;
  tmp.write("main.go", "package main\n");
  const std::string root = tmp.path().string();
  // NoTools makes both linters fail to execute, yet the run still returns, empty.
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

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../fixtures/lint/lint_fixture.h"
#include "analysis/lint.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum::analysis {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::LogCapture;
using lintfixture::FakeTools;
using lintfixture::fixtureDir;
using lintfixture::NoTools;
using lintfixture::ScopedCwd;
using records::LintIssue;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

LintIssue cppIssue(std::string file, int64_t line, std::string severity, std::string message) {
  return LintIssue{0,          std::move(file), line, 0, std::move(severity), std::move(message),
                   "cppcheck", "cppcheck"};
}

// The C and C++ fixture tree copied to tmp/<name>.
std::string copyFixture(const ::kestrum::testing::ScopedTempDir& tmp, const std::string& name) {
  const fs::path to = tmp.path() / name;
  // fs::copy with no overwrite option throws on an existing file, so each call in a test uses a
  // fresh name such as "proj", "one" or "two".
  fs::copy(fixtureDir() + "/cfamily", to, fs::copy_options::recursive);
  return to.string();
}

// Findings that the real cppcheck reports on the fixture tree, with the file names as
// found below `prefix`.
void expectFixtureFindings(const std::vector<LintIssue>& got, const std::string& prefix) {
  EXPECT_THAT(got, Contains(cppIssue(prefix + "src/unused.c", 4, "info",
                                     "Variable 'x' is assigned a value that is never used.")));
  EXPECT_THAT(got, Contains(cppIssue(prefix + "src/unused.c", 11, "error",
                                     "Array 'a[3]' accessed at index 5, which is out of bounds.")));
  EXPECT_THAT(got, Contains(cppIssue(prefix + "lib/names.cpp", 3, "info",
                                     "Function parameter 'name' should be passed by const "
                                     "reference.")));
  EXPECT_THAT(got, Contains(cppIssue(prefix + "src/format.c", 5, "warning",
                                     "%d in format string (no. 1) requires 'int' but the "
                                     "argument type is 'double'.")));
}

class RealCppcheckTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::kestrum::testing::runProcess({"cppcheck", "--version"}).exitStatus != 0) {
      GTEST_SKIP() << "cppcheck not found on PATH";
    }
  }
  ::kestrum::testing::ScopedTempDir tmp_;
};

// With "." as the root and the working directory inside the copy, finding paths carry no prefix,
// e.g. "src/unused.c".
TEST_F(RealCppcheckTest, DotRootGivesPathsAsDiscoveryRecordsThem) {
  const std::string root = copyFixture(tmp_, "proj");
  ScopedCwd cwd(root);
  expectFixtureFindings(runCppLinter({"."}), "");
}

TEST_F(RealCppcheckTest, RelativeRootIsKeptInThePath) {
  copyFixture(tmp_, "proj");
  ScopedCwd cwd(tmp_.path());
  // A relative root stays in front of each path: root "proj" gives "proj/src/unused.c".
  expectFixtureFindings(runCppLinter({"proj"}), "proj/");
}

TEST_F(RealCppcheckTest, AbsoluteRootGivesPathsRelativeToTheWorkingDirectory) {
  const std::string root = copyFixture(tmp_, "proj");
  fs::create_directories(tmp_.path() / "cwd");
  ScopedCwd cwd(tmp_.path() / "cwd");
  // The root is absolute but the working directory is tmp/cwd, so paths are rewritten relative to
  // it: "../proj/src/unused.c".
  expectFixtureFindings(runCppLinter({root}), "../proj/");
}

TEST_F(RealCppcheckTest, RootsAreLintedInOrder) {
  const std::string first = copyFixture(tmp_, "one");
  const std::string second = copyFixture(tmp_, "two");
  ScopedCwd cwd(tmp_.path());
  const std::vector<LintIssue> got = runCppLinter({first, second});
  ASSERT_FALSE(got.empty());
  // Both trees hold findings, so the first finding coming from "one/" and the last from "two/"
  // shows the findings are grouped by root in the order given.
  EXPECT_TRUE(got.front().File.starts_with("one/"));
  EXPECT_TRUE(got.back().File.starts_with("two/"));
}

TEST_F(RealCppcheckTest, OnlyTheListedFilesAreLinted) {
  const std::string root = copyFixture(tmp_, "proj");
  ScopedCwd cwd(tmp_.path());
  CppLintOptions options;
  // lib/names.cpp is left out as discovery leaves out an excluded directory; the Go file
  // and the file of another root are not for cppcheck.
  options.files = std::vector<std::string>{"proj/src/unused.c", "proj/src/format.c", "proj/main.go",
                                           "other/x.c"};
  options.jobs = 2;
  options.buildDir = tmp_.file("build");
  const std::vector<LintIssue> got = runCppLinterWith({"proj"}, options);
  EXPECT_THAT(got, Contains(cppIssue("proj/src/unused.c", 11, "error",
                                     "Array 'a[3]' accessed at index 5, which is out of bounds.")));
  EXPECT_THAT(got, Contains(cppIssue("proj/src/format.c", 5, "warning",
                                     "%d in format string (no. 1) requires 'int' but the "
                                     "argument type is 'double'.")));
  for (const LintIssue& issue : got)
    EXPECT_FALSE(issue.File.starts_with("proj/lib/")) << issue.File;
  // The build directory holds what cppcheck learnt, for the next run; a second run over the
  // unchanged files finds the same.
  EXPECT_FALSE(fs::is_empty(tmp_.path() / "build"));
  // The second run reuses the build directory and must equal the first one element by element,
  // order included.
  EXPECT_EQ(runCppLinterWith({"proj"}, options), got);
}

// Something planted at the build directory's name is never written through: a link to
// another directory, or a file. cppcheck then runs without a build directory.
TEST_F(RealCppcheckTest, APlantedBuildDirectoryIsNotUsed) {
  copyFixture(tmp_, "proj");
  const std::string victimFile = tmp_.write("victim/files.txt", "someone's data\n");
  // A directory symlink and a regular file, each under a name the build directory could take;
  // neither may be written through or replaced.
  fs::create_directory_symlink("victim", tmp_.path() / "link.cppcheck");
  tmp_.write("file.cppcheck", "a file\n");
  ScopedCwd cwd(tmp_.path());
  for (const char* planted : {"link.cppcheck", "file.cppcheck"}) {
    SCOPED_TRACE(planted);
    LogCapture log;
    CppLintOptions options;
    options.buildDir = tmp_.file(planted);
    const std::vector<LintIssue> got = runCppLinterWith({"proj"}, options);
    expectFixtureFindings(got, "proj/");
    EXPECT_THAT(log.records(),
                Contains(::testing::HasSubstr("msg=\"cppcheck build directory not usable")));
  }
  // The symlink's target keeps its one file unchanged and gains no other entry, and the planted
  // file keeps its text.
  EXPECT_EQ(::kestrum::testing::readFile(victimFile), "someone's data\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path() / "victim"), {}), 1);
  EXPECT_EQ(::kestrum::testing::readFile(tmp_.file("file.cppcheck")), "a file\n");
}

TEST_F(RealCppcheckTest, ARootWithNoListedFileIsNotLinted) {
  copyFixture(tmp_, "proj");
  ScopedCwd cwd(tmp_.path());
  CppLintOptions options;
  // An empty list is not the same as an unset one: no file of the root is listed, so the root
  // gives nothing, whereas leaving files unset lints the whole root.
  options.files = std::vector<std::string>{};
  EXPECT_THAT(runCppLinterWith({"proj"}, options), IsEmpty());
}

TEST(CppcheckCommandTest, JobsBuildDirectoryAndFileList) {
  CppLintOptions options;
  // With default options and an empty list path, the final argument is ".", the whole working
  // directory.
  EXPECT_EQ(cppcheckCommand(options, "").back(), ".");
  options.jobs = 4;
  options.buildDir = "/s/kestrum.bin.cppcheck";
  // jobs=4 becomes "-j4", the build directory and list path become flags, and "--file-list=" takes
  // the place of ".".
  EXPECT_THAT(cppcheckCommand(options, "/tmp/list"),
              ElementsAre("cppcheck", "--template={file}:{line}:[{severity}]:{message}",
                          "--enable=warning,style,performance,portability", "--quiet", "-j4",
                          "--cppcheck-build-dir=/s/kestrum.bin.cppcheck", "--file-list=/tmp/list"));
}

class FakeCppcheckTest : public ::testing::Test {
protected:
  ::kestrum::testing::ScopedTempDir tmp_;
  FakeTools tools_;
};

TEST_F(FakeCppcheckTest, StartsCppcheckInTheRootWithoutInput) {
  fs::create_directories(tmp_.path() / "proj");
  runCppLinter({tmp_.file("proj")});
  const auto calls = tools_.calls("cppcheck");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, fs::canonical(tmp_.path() / "proj").string());
  EXPECT_EQ(calls[0].stdinTarget, "/dev/null");
  EXPECT_THAT(calls[0].args,
              ElementsAre("--template={file}:{line}:[{severity}]:{message}",
                          "--enable=warning,style,performance,portability", "--quiet", "."));
}

// The fake prints `err` on standard error and `out` on standard output and exits 1; findings from
// both streams are read, the standard error ones first, even though the status is nonzero.
TEST_F(FakeCppcheckTest, ReadsEveryKindOfLine) {
  fs::create_directories(tmp_.path() / "proj");
  const std::string err =
      "src/a.c:12:[style]:Variable 'x' is assigned a value that is never used.\n"
      "src/b.c:3:[portability]:a message: with colons: inside\n"
      "nofile:0:[information]:Active checkers: 10/100\n"
      "\n"
      "   \t\n"
      "src/c.c:x1:[error]:not a number\n"
      "src/c.c: 4:[error]:blank before the number\n"
      ":5:[error]:no file\n"
      "src/d.c:-2:[error]:negative\n"
      "too:few:parts\n"
      "src/e.c:+7:[[performance]]:perf\n"
      "src/f.c:8:[information]:info word\n"
      "src/g.c:9:[error]:  spaced message  "; // no final line break
  const std::string out = "src/h.c:10:[warning]:from standard output\n";
  tools_.script("cppcheck", "proj", out, err, 1);
  ScopedCwd cwd(tmp_.path() / "proj");
  LogCapture log;
  // Severities map as style and performance to "info", portability and information to "warning",
  // error to "error"; "+7" is read as 7, the extra brackets in "[[performance]]" are tolerated,
  // and the message keeps its colons and surrounding spaces.
  EXPECT_THAT(runCppLinter({"."}),
              ElementsAre(cppIssue("src/a.c", 12, "info",
                                   "Variable 'x' is assigned a value that is never used."),
                          cppIssue("src/b.c", 3, "warning", "a message: with colons: inside"),
                          cppIssue("src/e.c", 7, "info", "perf"),
                          cppIssue("src/f.c", 8, "warning", "info word"),
                          cppIssue("src/g.c", 9, "error", "  spaced message  "),
                          cppIssue("src/h.c", 10, "warning", "from standard output")));
  const std::string skip = "level=DEBUG msg=\"Skipping ";
  // One DEBUG record for each rejected line, in input order: a line number of zero or less, a
  // non-number or one with a leading blank, an empty file name, or fewer than four colon-separated
  // parts; blank and whitespace-only lines leave no record.
  EXPECT_THAT(
      log.records(),
      ElementsAre(
          skip + "cppcheck issue with zero/negative line number\" root=. line=\"nofile:0:"
                 "[information]:Active checkers: 10/100\" raw_line=0",
          skip + "cppcheck issue with invalid line number\" root=. line=\"src/c.c:x1:[error]:"
                 "not a number\" raw_line=x1",
          skip + "cppcheck issue with invalid line number\" root=. line=\"src/c.c: 4:[error]:"
                 "blank before the number\" raw_line=\" 4\"",
          skip + "cppcheck issue with empty filename\" root=. line=\":5:[error]:no file\"",
          skip + "cppcheck issue with zero/negative line number\" root=. line=src/d.c:-2:"
                 "[error]:negative raw_line=-2",
          skip + "malformed cppcheck output line\" root=. line=too:few:parts"));
}

TEST_F(FakeCppcheckTest, FailureWithoutOutputSkipsOnlyThatRoot) {
  fs::create_directories(tmp_.path() / "bad");
  fs::create_directories(tmp_.path() / "good");
  // "bad" exits 1 and prints nothing, so it counts as a failure; "good" exits 0 with one finding
  // on standard error.
  tools_.script("cppcheck", "bad", "", "", 1);
  tools_.script("cppcheck", "good", "", "a.c:1:[error]:e\n", 0);
  ScopedCwd cwd(tmp_.path());
  LogCapture log;
  // Only the failing root is skipped: "good" still gives its finding with the root prefixed,
  // "good/a.c".
  EXPECT_THAT(runCppLinter({"bad", "good"}), ElementsAre(cppIssue("good/a.c", 1, "error", "e")));
  EXPECT_THAT(log.records(),
              ElementsAre("level=WARN msg=\"cppcheck failed to execute, skipping C/C++ linting\" "
                          "root=bad"));
}

TEST(CppcheckMissingTest, NoCppcheckOnPathLogsAndGivesNothing) {
  ::kestrum::testing::ScopedTempDir tmp;
  NoTools none;
  LogCapture log;
  EXPECT_THAT(runCppLinter({tmp.path().string()}), IsEmpty());
  EXPECT_THAT(log.records(),
              ElementsAre("level=WARN msg=\"cppcheck failed to execute, skipping C/C++ "
                          "linting\" root=" +
                          tmp.path().string()));
}

} // namespace
} // namespace kestrum::analysis

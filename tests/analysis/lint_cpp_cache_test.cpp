#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../fixtures/lint/lint_fixture.h"
#include "analysis/lint.h"
#include "analysis/lint_cpp_cache.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum::analysis {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::LogCapture;
using lintfixture::ScopedCwd;
using records::LintIssue;
using Place = std::pair<std::string, int64_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CppcheckEntryNamesTest, NamesFollowTheFileNameCountedInPathOrder) {
  EXPECT_THAT(cppcheckEntryNames(
                  {"y/a.c", "x/a.c", "x/a.h", "b.cpp", "noext", "d.x/file", "lib/v1.2/m.tar.c"}),
              ElementsAre("a.a3", "a.a1", "a.a2", "b.a1", "noext.a1", "file.a1", "m.tar.a1"));
  EXPECT_THAT(cppcheckEntryNames({}), IsEmpty());
}

// A function with two findings: the array could be const (line 3) and is read out of bounds
// (line 4), after the blank lines asked for.
std::string faulty(int blankLinesBefore) {
  return std::string(static_cast<size_t>(blankLinesBefore), '\n') +
         "int f(void)\n{\n    int a[3] = {1, 2, 3};\n    return a[5];\n}\n";
}

std::vector<Place> places(std::vector<LintIssue> issues) {
  std::vector<Place> out;
  for (const LintIssue& i : issues)
    out.emplace_back(i.File, i.Line);
  std::sort(out.begin(), out.end());
  return out;
}

class CppcheckCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (::kestrum::testing::runProcess({"cppcheck", "--version"}).exitStatus != 0) {
      GTEST_SKIP() << "cppcheck not found on PATH";
    }
  }
  // cppcheck over the listed files of "proj", with the build directory "build" or none.
  std::vector<LintIssue> lint(const std::vector<std::string>& files, bool cached) {
    CppLintOptions options;
    options.files = files;
    if (cached) options.buildDir = tmp_.file("build");
    return runCppLinterWith({"proj"}, options);
  }
  std::string rootDir() const { return cppcheckRootDir(tmp_.file("build"), tmp_.file("proj")); }
  ::kestrum::testing::ScopedTempDir tmp_;
};

// cppcheck's own check of an entry leaves out comments and line positions, so without the
// record an edit that only moves code, or a new file taking over another's entry name, gives
// back findings at old lines.
TEST_F(CppcheckCacheTest, FindingsFollowTheTextAndUnchangedFilesAreNotAnalysedAgain) {
  tmp_.write("proj/y/a.c", faulty(0));
  tmp_.write("proj/b.c", faulty(0));
  ScopedCwd cwd(tmp_.path());
  LogCapture log;
  const std::vector<LintIssue> first = lint({"proj/y/a.c", "proj/b.c"}, true);
  EXPECT_THAT(places(first), ElementsAre(Place{"proj/b.c", 3}, Place{"proj/b.c", 4},
                                         Place{"proj/y/a.c", 3}, Place{"proj/y/a.c", 4}));
  // The names predicted are the ones cppcheck wrote, and both entries are vouched for.
  EXPECT_THAT(CppcheckCache::readRecord(rootDir()),
              ::testing::UnorderedElementsAre(::testing::Key("a.a1"), ::testing::Key("b.a1")));
  const fs::path entryOfB = fs::path(rootDir()) / "b.a1";
  ASSERT_TRUE(fs::exists(entryOfB));
  const auto marked = fs::file_time_type(std::chrono::hours(24 * 365 * 30));
  fs::last_write_time(entryOfB, marked);

  // y/a.c moves down by comments only (the same tokens); x/a.c, new, sorts first and so takes
  // the entry name "a.a1" y/a.c had, with tokens equal to what y/a.c had.
  tmp_.write("proj/y/a.c", "/* a comment\n   of three lines */\n\n" + faulty(0));
  tmp_.write("proj/x/a.c", faulty(6));
  const std::vector<std::string> files = {"proj/x/a.c", "proj/y/a.c", "proj/b.c"};
  const std::vector<LintIssue> again = lint(files, true);
  EXPECT_EQ(places(again), places(lint(files, false)));
  EXPECT_THAT(places(again),
              ElementsAre(Place{"proj/b.c", 3}, Place{"proj/b.c", 4}, Place{"proj/x/a.c", 9},
                          Place{"proj/x/a.c", 10}, Place{"proj/y/a.c", 6}, Place{"proj/y/a.c", 7}));
  // b.c's entry was read, not written again.
  EXPECT_EQ(fs::last_write_time(entryOfB), marked);
  EXPECT_EQ(CppcheckCache::readRecord(rootDir()).size(), 3u);

  // A third run over the same text gives the same again.
  EXPECT_EQ(places(lint(files, true)), places(again));
  for (const std::string& line : log.records())
    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("level=WARN"))) << line;
}

// A record that vouches for an entry of another text (a run that stopped after cppcheck
// rewrote it) is not trusted blindly: an entry is kept only for the bytes it was made from.
TEST_F(CppcheckCacheTest, AnEntryIsKeptOnlyForTheBytesItWasMadeFrom) {
  tmp_.write("proj/a.c", faulty(0));
  ScopedCwd cwd(tmp_.path());
  lint({"proj/a.c"}, true);
  const CppcheckCache::Record made = CppcheckCache::readRecord(rootDir());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made.at("a.a1").path, "a.c");
  tmp_.write("proj/a.c", faulty(2));
  {
    // Made before a run: the changed file's entry is gone, and so is its word in the record.
    CppcheckCache before(rootDir(), tmp_.file("proj"), {"a.c"});
    EXPECT_FALSE(fs::exists(fs::path(rootDir()) / "a.a1"));
    EXPECT_THAT(CppcheckCache::readRecord(rootDir()), IsEmpty());
  }
  EXPECT_THAT(places(lint({"proj/a.c"}, true)),
              ElementsAre(Place{"proj/a.c", 5}, Place{"proj/a.c", 6}));
}

} // namespace
} // namespace kestrum::analysis

// The ignore-file rules against git itself, on lines and paths where the two agree by design,
// and the documented places where they do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/file_filter.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum::analysis {
namespace {

using testing::ProcessOptions;
using testing::runProcess;
using testing::ScopedTempDir;

struct Case {
  std::vector<std::string> lines;
  std::vector<std::string> paths;
};

bool gitAvailable() { return runProcess({"git", "--version"}).exitStatus == 0; }

// A throw-away repository with the ignore file and every path created as a file.
class GitRepo {
public:
  explicit GitRepo(const Case& c) {
    std::string ignore;
    for (const std::string& line : c.lines)
      ignore += line + "\n";
    dir_.write(".gitignore", ignore);
    for (const std::string& path : c.paths)
      dir_.write(path, "x\n");
    ProcessOptions options;
    options.workingDir = dir_.path().string();
    EXPECT_EQ(runProcess({"git", "init", "-q"}, options).exitStatus, 0);
  }

  // git's own answer: check-ignore exits 0 for an ignored path and 1 for one that is not.
  bool ignored(const std::string& path) const {
    ProcessOptions options;
    options.workingDir = dir_.path().string();
    options.setEnv = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", dir_.path().string()}};
    auto result = runProcess({"git", "check-ignore", "-q", "--no-index", "--", path}, options);
    EXPECT_TRUE(result.exitStatus == 0 || result.exitStatus == 1) << result.err;
    return result.exitStatus == 0;
  }

private:
  ScopedTempDir dir_;
};

bool ours(const Case& c, const std::string& path) {
  std::vector<GitignorePattern> patterns;
  for (const std::string& line : c.lines) {
    if (auto p = parseGitignoreLine(line)) patterns.push_back(*p);
  }
  return NewFilter({}, patterns).isExcluded(path);
}

TEST(GitignoreAgainstGit, SameAnswersOnSharedRules) {
  if (!gitAvailable()) GTEST_SKIP() << "git not found on PATH";
  const std::vector<Case> cases = {
      {{"*.log"}, {"a.log", "x/y/a.log", "a.log.txt", "log", "x/alog"}},
      {{"/main.go"}, {"main.go", "cmd/main.go"}},
      {{"main.go"}, {"main.go", "cmd/main.go", "xmain.go"}},
      {{"docs/*.go"}, {"docs/a.go", "docs/sub/a.go", "x/docs/a.go"}},
      {{"docs/**/a.go"}, {"docs/a.go", "docs/sub/a.go", "docs/sub/deep/a.go", "other/docs/a.go"}},
      {{"**/name.go"}, {"name.go", "a/b/name.go", "a/xname.go"}},
      {{"?.c"}, {"a.c", "ab.c", "x/b.c"}},
      {{"[a-c].go"}, {"b.go", "d.go", "x/a.go"}},
      {{"*.go", "!keep.go"}, {"a.go", "d/a.go", "keep.go", "d/keep.go"}},
      {{"!keep.go", "*.go"}, {"keep.go", "a.go"}},
      {{"build/"}, {"build/x.go", "src/build/deep/x.go", "buildx/a.go"}},
      {{"build/"}, {"build", "src/build"}},
      {{"/build/"}, {"build/x.go", "src/build/x.go"}},
      {{"src/gen/"}, {"src/gen/a.go", "a/src/gen/b.go"}},
      {{"spaced.go  "}, {"spaced.go"}},
      {{"# comment", "", "real.go"}, {"real.go", "# comment"}},
  };
  for (const Case& c : cases) {
    GitRepo repo(c);
    for (const std::string& path : c.paths) {
      EXPECT_EQ(ours(c, path), repo.ignored(path))
          << "lines " << ::testing::PrintToString(c.lines) << " path " << path;
    }
  }
}

// A backslash is an ordinary byte for us; git reads "\#" as an escaped "#".
TEST(GitignoreAgainstGit, BackslashIsLiteralUnlikeGit) {
  Case c{{"\\#x.go"}, {"#x.go"}};
  EXPECT_FALSE(ours(c, "#x.go"));
  EXPECT_TRUE(ours(c, "\\#x.go"));
  if (!gitAvailable()) GTEST_SKIP() << "git not found on PATH";
  EXPECT_TRUE(GitRepo(c).ignored("#x.go"));
}

// We trim blanks at both ends of a line; git keeps leading ones as part of the pattern.
TEST(GitignoreAgainstGit, LeadingBlanksTrimmedUnlikeGit) {
  Case c{{"  spaced.go"}, {"spaced.go"}};
  EXPECT_TRUE(ours(c, "spaced.go"));
  if (!gitAvailable()) GTEST_SKIP() << "git not found on PATH";
  EXPECT_FALSE(GitRepo(c).ignored("spaced.go"));
}

// "[]" is no valid character class, so the line yields nothing at all.
TEST(GitignoreAgainstGit, EmptyBracketYieldsNoPattern) {
  EXPECT_FALSE(parseGitignoreLine("[]").has_value());
  EXPECT_FALSE(parseGitignoreLine("a[].go").has_value());
  EXPECT_FALSE(ours({{"[]", "x[].go"}, {}}, "x[].go"));
}

} // namespace
} // namespace kestrum::analysis

// The ignore-file rules against git itself, on lines and paths where the two agree by design,
// and the documented places where they do not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/file_filter.h"
#include "analysis/repository_ignores.h"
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
  // Ignore files below the top: directory, then its lines (outer directories first).
  std::vector<std::pair<std::string, std::vector<std::string>>> nested = {};
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

bool gitAvailable() { return runProcess({"git", "--version"}).exitStatus == 0; }

// A throw-away repository with the ignore file and every path created as a file.
class GitRepo {
public:
  explicit GitRepo(const Case& c) {
    dir_.write(".gitignore", joined(c.lines));
    for (const auto& [dir, lines] : c.nested)
      dir_.write(dir + "/.gitignore", joined(lines));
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
  Filter filter = NewFilter({}, patterns);
  ScopedTempDir files;
  for (const auto& [dir, lines] : c.nested) {
    GitignoreLoad load = LoadGitignore(files.write(dir + "/.gitignore", joined(lines)), dir);
    EXPECT_TRUE(load.status.ok());
    filter.addGitignorePatterns(std::move(load.patterns));
  }
  return filter.isExcluded(path);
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
      // A line naming a directory without a slash ignores the directory and all below it.
      {{"a"}, {"a/x.go", "a/b/y.go", "c/a/b/z.go", "ab/x.go", "x/ab.go"}},
      {{"vendor", "node_modules", "build", "third_party"},
       {"vendor/m/a.go", "src/node_modules/p/i.c", "build/gen.go", "third_party/z/z.h",
        "src/vendored.go", "builder/b.go"}},
      {{"/a"}, {"a/x.go", "a/b/y.go", "c/a/b/z.go"}},
      {{"a/b"}, {"a/b/y.go", "a/b/c/d.go", "c/a/b/z.go", "a/x.go", "a/bb/x.go"}},
      {{"a/b/"}, {"a/b/y.go", "c/a/b/z.go"}},
      {{"*.d"}, {"x.d/a.go", "y/z.d/b.go", "x.dd/a.go"}},
      {{"gen*"}, {"generated/a.go", "src/gen/x/b.go", "agen/c.go"}},
      {{"a/**/b"}, {"a/b/x.go", "a/x/b/y.go", "a/x/y/b/z.go", "b/x.go"}},
      {{"**/cache"}, {"cache/x.go", "p/cache/x.go", "p/cachex/x.go"}},
      // Nothing below an ignored directory is taken back.
      {{"a", "!a/x.go"}, {"a/x.go", "a/y.go"}},
      {{"a/", "!a/keep/"}, {"a/keep/x.go"}},
      // Taken back before a directory is ignored: the directory is not ignored.
      {{"*.go", "!sub"}, {"sub/a.go", "top.go"}},
      {{"src/*", "!src/keep"}, {"src/keep/a.go", "src/drop/b.go", "src/c.go"}},
      // Escaped and negated classes.
      {{"\\#x.go", "\\!y.go"}, {"#x.go", "!y.go", "\\#x.go", "y.go"}},
      {{"[!a].go"}, {"a.go", "b.go", "x/c.go"}},
      // Nested ignore files apply below their directory, relative to it, and win over the
      // outer ones.
      {{}, {"sub/deep/k.go", "sub/k.go", "deep/k.go", "other/deep/k.go"}, {{"sub", {"deep/"}}}},
      {{}, {"sub/a.go", "sub/x/a.go", "a.go", "other/sub/a.go"}, {{"sub", {"/a.go"}}}},
      {{}, {"p/q/r.go", "p/r.go", "q/r.go"}, {{"p", {"q/r.go"}}}},
      {{"*.go"}, {"keep/a.go", "keep/b/a.go", "x.go"}, {{"keep", {"!a.go"}}}},
      {{"!x.go"}, {"sub/x.go", "x.go"}, {{"sub", {"x.go"}}}},
      {{}, {"m/vendor/v.go", "m/n/vendor/w.go", "vendor/top.go"}, {{"m", {"vendor"}}}},
      {{}, {"m/n/a.go", "m/n/b.go", "m/a.go"}, {{"m", {"*.go"}}, {"m/n", {"!a.go"}}}},
  };
  for (const Case& c : cases) {
    GitRepo repo(c);
    for (const std::string& path : c.paths) {
      EXPECT_EQ(ours(c, path), repo.ignored(path))
          << "lines " << ::testing::PrintToString(c.lines) << " path " << path;
    }
  }
}

// A scan started in a directory below a repository's top: the ignore files above it and the
// repository's info/exclude count as git counts them, with the directory's own .gitignore and
// the deeper ones winning over the outer ones.
struct EnclosedCase {
  std::string top; // the scan's top, below the repository's top
  std::vector<std::pair<std::string, std::vector<std::string>>> ignoreFiles; // repo path, lines
  std::vector<std::string> paths;                                            // below `top`
};

// As the scan builds its filter: the files above the top, the top's own, then the ones that
// the walk meets below the top, each applying below its directory.
bool oursFrom(const EnclosedCase& c, const std::string& top, const std::string& path) {
  std::vector<GitignorePattern> patterns = LoadEnclosingIgnores(top);
  GitignoreLoad own = LoadGitignore(top + "/.gitignore");
  patterns.insert(patterns.end(), own.patterns.begin(), own.patterns.end());
  Filter filter = NewFilter({}, patterns);
  const std::string below = c.top == "." ? "" : c.top + "/";
  for (const auto& [file, lines] : c.ignoreFiles) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos || file.rfind(below, 0) != 0) continue;
    const std::string dir = file.substr(below.size(), slash - below.size());
    if (dir.empty() || dir.rfind(".git", 0) == 0) continue;
    filter.addGitignorePatterns(LoadGitignore(top + "/" + file.substr(below.size()), dir).patterns);
  }
  return filter.isExcluded(path);
}

TEST(GitignoreAgainstGit, FilesAboveTheScanAndInfoExcludeCountAsInGit) {
  if (!gitAvailable()) GTEST_SKIP() << "git not found on PATH";
  const std::vector<EnclosedCase> cases = {
      {"src", {{".gitignore", {"vendor"}}}, {"vendor/a.go", "x/vendor/b.go", "main.go"}},
      {"src", {{".gitignore", {"/src/gen/", "/main.go"}}}, {"gen/a.go", "x/gen/a.go", "main.go"}},
      {"src", {{".git/info/exclude", {"*.pb.go"}}}, {"a.pb.go", "d/b.pb.go", "a.go"}},
      {"src", {{".gitignore", {"*.go"}}, {"src/.gitignore", {"!keep.go"}}}, {"keep.go", "a.go"}},
      {"src", {{".git/info/exclude", {"*.c"}}, {".gitignore", {"!a.c"}}}, {"a.c", "b.c"}},
      {"a/b", {{"a/.gitignore", {"b/*.h", "!b/keep.h"}}}, {"x.h", "keep.h", "d/y.h"}},
      {"a/b", {{"a/.gitignore", {"*.go"}}, {"a/b/d/.gitignore", {"!k.go"}}}, {"d/k.go", "k.go"}},
      {".", {{".git/info/exclude", {"tmp/"}}}, {"tmp/a.go", "src/tmp/b.go", "a.go"}},
  };
  for (const EnclosedCase& c : cases) {
    ScopedTempDir repo;
    ProcessOptions options;
    options.workingDir = repo.path().string();
    ASSERT_EQ(runProcess({"git", "init", "-q"}, options).exitStatus, 0);
    for (const auto& [file, lines] : c.ignoreFiles)
      repo.write(file, joined(lines));
    for (const std::string& path : c.paths)
      repo.write(c.top + "/" + path, "x\n");
    const std::string top = repo.file(c.top);
    options.workingDir = top;
    options.setEnv = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", repo.path().string()}};
    for (const std::string& path : c.paths) {
      auto git = runProcess({"git", "check-ignore", "-q", "--no-index", "--", path}, options);
      ASSERT_TRUE(git.exitStatus == 0 || git.exitStatus == 1) << git.err;
      EXPECT_EQ(oursFrom(c, top, path), git.exitStatus == 0)
          << "top " << c.top << " path " << path << " files "
          << ::testing::PrintToString(c.ignoreFiles);
    }
  }
}

// Outside a repository only the scan's own ignore files count.
TEST(EnclosingIgnores, NoneOutsideARepository) {
  ScopedTempDir dir;
  dir.write("a/.gitignore", "*.go\n");
  dir.write("a/b/x.go", "x\n");
  EXPECT_TRUE(LoadEnclosingIgnores(dir.file("a/b")).empty());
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

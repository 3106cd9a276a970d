/*
 * Checks the file filter piece by piece, then as a whole: which extensions are scanned, how paths
 * are cleaned lexically, how ignore-file wildcards become regular-expression text, how one ignore
 * line parses into flags, and how LoadGitignore reads a file. Patterns reach a Filter through
 * parseGitignoreLine, here via linesToPatterns, and NewFilter joins them with literal exclude
 * entries. isExcluded answers for one path, and IsIncluded adds the directory and extension checks
 * on top of it. Most tests are tables whose rows carry their expected answer, and each row's input
 * is streamed into the failure message.
 */
#include "analysis/file_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/path_clean.h"
#include "support/temp_dir.h"

namespace kestrum::analysis {
namespace {

using testing::ScopedTempDir;

// Lines that parse to nothing (blank, comment, "[]") are dropped, and the remaining lines keep
// their order. Order matters because a later line overrides an earlier one in the tables below.
std::vector<GitignorePattern> linesToPatterns(const std::vector<std::string>& lines) {
  std::vector<GitignorePattern> out;
  for (const std::string& line : lines) {
    if (auto p = parseGitignoreLine(line)) out.push_back(*p);
  }
  return out;
}

// Case is ignored in the extension ("Main.GO", "x.CPP"). Only what follows the last dot of the
// last component counts, so "x.go.bak" and "dir.go/x" fail. A bare extension used as a whole name,
// such as ".go", still counts. Neither "x.hip" nor "x.c++" is admitted.
TEST(SupportedExtension, TableOfNames) {
  struct Case {
    const char* path;
    bool supported;
  } cases[] = {
      {"a.go", true},      {"pkg/a/b.test.go", true},
      {"Main.GO", true},   {"x.CPP", true},
      {"x.cc", true},      {"x.cxx", true},
      {"x.h", true},       {"x.hpp", true},
      {"x.cu", true},      {"x.cuh", true},
      {"x.py", true},      {"x.c", true},
      {".go", true},       {"dir/.go", true},
      {"Makefile", false}, {"x.hip", false},
      {"x.txt", false},    {"main.hip", false},
      {"x.go.bak", false}, {"dir.go/x", false},
      {"x.", false},       {"", false},
      {"x.gox", false},    {"x.c++", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isSupported(c.path), c.supported) << c.path;
}

// Lexical cleaning only. The empty path becomes ".", and ".." is dropped at the root ("/../a"
// gives "/a"). It is kept when it climbs above a relative start ("a/../../b" gives "../b").
// Trailing and doubled slashes are removed.
TEST(CleanPath, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./a/b", "a/b"},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"/", "/"},
      {"./.git/x", ".git/x"},
      {"x/../.git", ".git"},
      {"../../x", "../../x"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(PatternToRegex, WildcardTranslation) {
  struct Case {
    const char* pattern;
    const char* regex;
  } cases[] = {
      {"*.log", "[^/]*\\.log"},
      {"a/**/b", "a(?:/.*)?/b"},
      {"**/name", "(?:.*/)?name"},
      {"a/**", "a/.*"},
      {"**", ".*"},
      {"x**y", "x.*y"},
      {"?.c", "[^/]\\.c"},
      {"[a-z].go", "[a-z]\\.go"},
      {"[!x]", "[^x]"},
      {"[abc", "\\[abc"},
      {"a+b(c)|{d}^$", "a\\+b\\(c\\)\\|\\{d\\}\\^\\$"},
      // A backslash escapes the byte after it, as in git.
      {"\\#x", "#x"},
      {"a\\*b", "a\\*b"},
      {"***", ".*[^/]*"},
      // The "/" taken back by "/**/" is only ever one written literally.
      {"**/**/a", "(?:.*/)?(?:/.*)?/a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(patternToRegex(c.pattern), c.regex) << c.pattern;
}

// Blank lines, comments (even after leading blanks) and the invalid class "[]" give no pattern at
// all. The marker-only lines below are different: they do give a pattern.
TEST(GitignoreLine, LinesWithoutPattern) {
  for (const char* line : {"", "   ", "\t", "# comment", "   # indented comment", "[]"}) {
    EXPECT_FALSE(parseGitignoreLine(line).has_value()) << '"' << line << '"';
  }
  // A line with nothing left after its markers is a pattern that matches no path.
  for (const char* line : {"!", "/", "!/", "//"}) {
    auto p = parseGitignoreLine(line);
    ASSERT_TRUE(p.has_value()) << line;
    // Each pattern is checked at the top level, nested, and on ".", so a pattern that should match
    // nothing cannot slip through on any of them.
    for (const char* path : {"a.go", "x/a.go", "."})
      EXPECT_FALSE(p->matches(path)) << line;
  }
}

TEST(GitignoreLine, FlagsAndBlanks) {
  // Blanks, tab included, are trimmed at both ends. A name without a slash matches a whole last
  // component at any depth, so "xfoo.go" does not match.
  auto p = parseGitignoreLine("  foo.go \t");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->negate || p->anchored || p->dirOnly);
  EXPECT_TRUE(p->matches("foo.go"));
  EXPECT_TRUE(p->matches("a/foo.go"));
  EXPECT_FALSE(p->matches("xfoo.go"));

  // Each marker sets its own flag: "!" sets negate, a leading "/" sets anchored, and a trailing
  // "/" sets dirOnly.
  auto neg = parseGitignoreLine("!/a/b/");
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->negate);
  EXPECT_TRUE(neg->anchored);
  EXPECT_TRUE(neg->dirOnly);

  // A slash in the middle also anchors the pattern, even though the line does not start with one.
  auto inner = parseGitignoreLine("docs/x");
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->anchored);
}

// Each case: the patterns (exclude entries, then ignore-file lines), a path, the answer.
struct ExclusionCase {
  // Passed as NewFilter's first argument. The lines go through linesToPatterns, and the path is
  // given uncleaned.
  std::vector<std::string> excludes;
  std::vector<std::string> lines;
  const char* path;
  bool excluded;
};

// The rows pin the precedence rules. The last matching ignore line wins, so "!keep.go" placed
// before "*.go" loses. A negated line can take back a path removed by an exclude entry ("gen" with
// "!gen/keep.go"), but not one below a directory excluded by an ignore line ("vendor" with
// "!vendor/a.go"). "\\#" in the source is the bytes "\#", so the pattern matches "#x.go" and not
// the backslashed name. Exclude entries are trimmed, empty ones are ignored, and their bytes are
// literal ("v.d+").
TEST(Exclusion, Table) {
  const ExclusionCase cases[] = {
      {{}, {}, "a.go", false},
      {{}, {"*.go", "!keep.go"}, "a.go", true},
      {{}, {"*.go", "!keep.go"}, "d/a.go", true},
      {{}, {"*.go", "!keep.go"}, "keep.go", false},
      {{}, {"!keep.go", "*.go"}, "keep.go", true},
      {{"gen"}, {"!gen/keep.go"}, "gen/keep.go", false},
      {{"gen"}, {"!gen/keep.go"}, "gen/other.go", true},
      {{}, {"/main.go"}, "main.go", true},
      {{}, {"/main.go"}, "cmd/main.go", false},
      {{}, {"main.go"}, "main.go", true},
      {{}, {"main.go"}, "cmd/main.go", true},
      {{}, {"docs/*.go"}, "docs/a.go", true},
      {{}, {"docs/*.go"}, "docs/sub/a.go", false},
      {{}, {"docs/**/a.go"}, "docs/a.go", true},
      {{}, {"docs/**/a.go"}, "docs/sub/deep/a.go", true},
      {{}, {"?.c"}, "a.c", true},
      {{}, {"?.c"}, "ab.c", false},
      {{}, {"a?c.go"}, "a/c.go", false},
      {{}, {"\\#x.go"}, "\\#x.go", false},
      {{}, {"\\#x.go"}, "#x.go", true},
      {{}, {"[a-c].go"}, "b.go", true},
      {{}, {"[a-c].go"}, "d.go", false},
      {{}, {"[^a].go"}, "a.go", false},
      {{}, {"[!a].go"}, "!.go", true},
      {{}, {"[!a].go"}, "b.go", true},
      {{}, {"[!a].go"}, "a.go", false},
      // A line without a slash names a directory at any depth: what lies below it goes.
      {{}, {"vendor"}, "vendor/a.go", true},
      {{}, {"vendor"}, "src/vendor/x/a.go", true},
      {{}, {"vendor"}, "src/vendored/a.go", false},
      {{}, {"/vendor"}, "src/vendor/a.go", false},
      {{}, {"a/b"}, "a/b/c/d.go", true},
      {{}, {"vendor", "!vendor/a.go"}, "vendor/a.go", true},
      // Directory lines exclude what lies below a matching directory, not a file of that name.
      {{}, {"build/"}, "build/x.go", true},
      {{}, {"build/"}, "src/build/deep/x.go", true},
      {{}, {"build/"}, "build", false},
      {{}, {"build/"}, "src/build", false},
      {{}, {"build/"}, "buildx/a.go", false},
      {{}, {"/build/"}, "src/build/x.go", false},
      {{}, {"src/build/"}, "src/build/x.go", true},
      {{}, {"src/build/"}, "a/src/build/x.go", false},
      // Exclude entries: literal prefixes, only for paths with a "/".
      {{"vendor"}, {}, "vendor/a.go", true},
      {{"vendor"}, {}, "vendor/x/b.go", true},
      {{"vendor"}, {}, "vendorx/a.go", false},
      {{"vendor/"}, {}, "vendor/a.go", false},
      {{"  vendor  ", ""}, {}, "vendor/a.go", true},
      {{"a.go"}, {}, "a.go", false},
      {{"v.d+"}, {}, "v.d+/a.go", true},
      {{"v.d+"}, {}, "vxdd/a.go", false},
      {{"src/vendor"}, {}, "src/vendor/a.go", true},
      {{"vendor"}, {}, "src/vendor/a.go", false},
      // The path is cleaned before matching.
      {{"vendor"}, {}, "./vendor//a.go", true},
      {{"vendor"}, {}, "x/../vendor/a.go", true},
      // .git at the top cannot be re-included.
      {{}, {"!*.go", "!.git/hooks/a.go"}, ".git/hooks/a.go", true},
      {{}, {}, ".git", true},
      {{}, {}, "./.git/config", true},
      {{}, {}, "x/.git/config", false},
      {{}, {}, ".github/a.go", false},
      // Non-UTF-8 bytes count as one character each.
      {{}, {"?.go"}, "\xff.go", true},
      {{"vendor"}, {}, "vendor/\xfe\xff.go", true},
  };
  // A fresh Filter is built per row, since each row has its own entries and lines.
  for (const ExclusionCase& c : cases) {
    Filter filter = NewFilter(c.excludes, linesToPatterns(c.lines));
    EXPECT_EQ(filter.isExcluded(c.path), c.excluded)
        << "path " << c.path << " lines " << ::testing::PrintToString(c.lines) << " excludes "
        << ::testing::PrintToString(c.excludes);
  }
}

// A path is included only when it is a file, not excluded, and of a scanned extension. The
// directory flag alone rejects "pkg/a.go", the exclude entry rejects vendor, the ignore line
// rejects the generated file, and the extension rejects README.
TEST(Filter, IncludedNeedsFileNotExcludedAndSupported) {
  Filter filter = NewFilter({"vendor"}, linesToPatterns({"*_gen.go"}));
  EXPECT_TRUE(filter.IsIncluded("pkg/a.go", false));
  EXPECT_FALSE(filter.IsIncluded("pkg/a.go", true)); // a directory, whatever its name
  EXPECT_FALSE(filter.IsIncluded("pkg", true));
  EXPECT_FALSE(filter.IsIncluded("vendor/a.go", false));
  EXPECT_FALSE(filter.IsIncluded("pkg/x_gen.go", false));
  EXPECT_FALSE(filter.IsIncluded("pkg/README", false));
  EXPECT_FALSE(filter.IsIncluded(".git/hooks/a.go", false));
  // x/.git/config escapes the .git rule and is dropped only for its extension.
  EXPECT_FALSE(filter.IsIncluded("x/.git/config", false));
  EXPECT_TRUE(filter.IsIncluded("x/.git/a.go", false));
  // The coverage question ignores the exclusions.
  EXPECT_TRUE(filter.IsSupported("vendor/a.go"));
  EXPECT_TRUE(filter.IsSupported("pkg/x_gen.go"));
}

// The content mixes CRLF and LF endings, a comment, a blank line, the invalid "[]" and a last line
// with no newline. Three patterns remain: "*.go", "!keep.go" and "last.c". The first match check
// shows that the '\r' after "*.go" was dropped.
TEST(LoadGitignore, ReadsLinesInOrderDroppingCarriageReturns) {
  ScopedTempDir dir;
  std::string path = dir.write(".gitignore", "# generated\r\n*.go\r\n\r\n[]\n!keep.go\nlast.c");
  GitignoreLoad load = LoadGitignore(path);
  ASSERT_TRUE(load.status.ok()) << load.status.error().message();
  ASSERT_EQ(load.patterns.size(), 3u);
  EXPECT_TRUE(load.patterns[0].matches("a.go"));
  EXPECT_FALSE(load.patterns[0].negate);
  EXPECT_TRUE(load.patterns[1].negate);
  EXPECT_TRUE(load.patterns[1].matches("keep.go"));
  EXPECT_TRUE(load.patterns[2].matches("x/last.c"));
  Filter filter = NewFilter({}, load.patterns);
  EXPECT_TRUE(filter.isExcluded("a.go"));
  EXPECT_FALSE(filter.isExcluded("keep.go"));
}

// A missing file gives an error whose message starts with "open" and the path, and it yields no
// patterns.
TEST(LoadGitignore, MissingFileGivesOpenError) {
  ScopedTempDir dir;
  GitignoreLoad load = LoadGitignore(dir.file("absent"));
  ASSERT_FALSE(load.status.ok());
  EXPECT_EQ(load.status.error().message(),
            "open " + dir.file("absent") + ": no such file or directory");
  EXPECT_TRUE(load.patterns.empty());
}

// A 70000-byte line stops the read with an error prefixed "scan <path>: ". The two patterns before
// that line are kept, and c.go after it is not read. rfind(prefix, 0) == 0 tests that the message
// starts with the prefix.
TEST(LoadGitignore, OverlongLineKeepsEarlierPatterns) {
  ScopedTempDir dir;
  std::string content = "a.go\nb.go\n" + std::string(70000, 'x') + "\nc.go\n";
  std::string path = dir.write(".gitignore", content);
  GitignoreLoad load = LoadGitignore(path);
  ASSERT_FALSE(load.status.ok());
  EXPECT_EQ(load.status.error().message().rfind("scan " + path + ": ", 0), 0u)
      << load.status.error().message();
  ASSERT_EQ(load.patterns.size(), 2u);
  EXPECT_TRUE(load.patterns[1].matches("b.go"));
}

// Together with the case above, this bounds the line limit: a 65535-byte line plus its newline is
// read, and both lines become patterns.
TEST(LoadGitignore, LineJustUnderTheLimitIsRead) {
  ScopedTempDir dir;
  std::string path = dir.write(".gitignore", std::string(65535, 'y') + "\nz.go\n");
  GitignoreLoad load = LoadGitignore(path);
  ASSERT_TRUE(load.status.ok());
  ASSERT_EQ(load.patterns.size(), 2u);
}

// The expected message names the scan and its read step, not the open step that a missing file
// reports.
TEST(LoadGitignore, DirectoryIsAReadError) {
  ScopedTempDir dir;
  dir.write("sub/.keep", "");
  GitignoreLoad load = LoadGitignore(dir.file("sub"));
  ASSERT_FALSE(load.status.ok());
  EXPECT_EQ(load.status.error().message(),
            "scan " + dir.file("sub") + ": read " + dir.file("sub") + ": is a directory");
}

} // namespace
} // namespace kestrum::analysis

#include "base/path.h"

#include <gtest/gtest.h>

#include "base_peer.h"

namespace kestrum::base {
namespace {

TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"a/../../b/..", ".."},
      {"./", "."},
      {"/..", "/"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(JoinPath, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(joinPath({"Entities", "pkg/util.go", "Cache.Get.md"}),
            "Entities/pkg/util.go/Cache.Get.md");
  EXPECT_EQ(joinPath({"", "a", "", "b/"}), "a/b");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({"/root", "../x"}), "/x");
  EXPECT_EQ(joinPath({"Folders", ".", "..md"}), "Folders/..md");
  EXPECT_EQ(joinPath(std::vector<std::string>{"a", "b"}), "a/b");
}

TEST(DirAndBase, SplitLastElement) {
  EXPECT_EQ(dirPart("a/b/c.go"), "a/b");
  EXPECT_EQ(dirPart("c.go"), ".");
  EXPECT_EQ(dirPart("/c.go"), "/");
  EXPECT_EQ(dirPart("a/b/"), "a/b");
  EXPECT_EQ(basePart("a/b/c.go"), "c.go");
  EXPECT_EQ(basePart("a/b/"), "b");
  EXPECT_EQ(basePart("///"), "/");
  EXPECT_EQ(basePart(""), ".");
  EXPECT_EQ(extPart("a.b/c.tar.gz"), ".gz");
  EXPECT_EQ(extPart("a.b/c"), "");
}

TEST(RelPath, RelativeOrError) {
  EXPECT_EQ(*relPath("/p", "/p/a/b.go"), "a/b.go");
  EXPECT_EQ(*relPath(".", "a/b.go"), "a/b.go");
  EXPECT_EQ(*relPath("/p", "/p"), ".");
  EXPECT_EQ(*relPath("/p/q", "/p/r/s"), "../r/s");
  EXPECT_EQ(*relPath("a", "."), "../.");
  const Result<std::string> mixed = relPath("/p", "a");
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message(), "Rel: can't make a relative to /p");
  const Result<std::string> up = relPath("../x", "y");
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "Rel: can't make y relative to ../x");
}

TEST(IsWithinPath, LexicalContainment) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"out", "out", true},
      {"out", "out/a/b.md", true},
      {"out", "out/a/../b", true},
      {"out", "out/../x", false},
      {"out", "outx/a", false},
      {"out", "/out/a", false},
      {".", "a/b", true},
      {".", "../a", false},
      {".", "..md", true},
      {"/v", "/v/Folders/..md", true},
      {"/v", "/v/../w", false},
      {"/", "/anything", true},
      {"a/b", "a/b/../../c", false},
      {"../up", "../up/x", true},
      {"../up", "x", false},
  };
  for (const auto& [dir, path, want] : cases) {
    EXPECT_EQ(isWithinPath(dir, path), want) << dir << " " << path;
  }
}

TEST(PathInterop, MatchesGoFilepath) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "base_peer");
  const std::vector<std::string> paths = {"",           ".",
                                          "..",         "/",
                                          "//",         "a",
                                          "a/",         "/a",
                                          "a/b",        "a//b",
                                          "./a",        "../a",
                                          "a/..",       "a/../..",
                                          "/..",        "/../..",
                                          "a/./b/../c", ".a",
                                          "a/.b",       "a.b/c",
                                          "..md",       "a/b/..md",
                                          "...",        "a/.../b",
                                          "/a/b/c/",    "x/../../y/./z",
                                          "././",       "a.tar.gz",
                                          "/p/q/.."};
  std::vector<std::string> input;
  std::vector<std::string> got;
  auto add = [&](const std::string& line, const std::string& mine) {
    input.push_back(line);
    got.push_back(mine);
  };
  for (const std::string& p : paths) {
    add("clean\t" + p, cleanPath(p));
    add("dir\t" + p, dirPart(p));
    add("base\t" + p, basePart(p));
    add("ext\t" + p, extPart(p));
    add("isabs\t" + p, isAbsPath(p) ? "true" : "false");
    for (const std::string& q : paths) {
      const Result<std::string> r = relPath(p, q);
      add("rel\t" + p + "\t" + q, r.ok() ? *r : "ERR " + r.error().message());
      add("join\t" + p + "\t" + q, joinPath({p, q}));
    }
  }
  add("join\ta\t\tb\t..\tc", joinPath({"a", "", "b", "..", "c"}));
  const std::vector<std::string> want = runPeerLines(peer, "path", input);
  for (size_t i = 0; i < input.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << input[i];
}

} // namespace
} // namespace kestrum::base

#include "vault/vault_paths.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrum::vault {
namespace {

struct RelCase {
  std::string root;
  std::string path;
  std::string want;
};

class VaultRelativePath : public ::testing::TestWithParam<RelCase> {};

TEST_P(VaultRelativePath, FollowsTheLexicalRules) {
  EXPECT_EQ(vaultRelativePath(GetParam().root, GetParam().path), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VaultRelativePath,
    ::testing::Values(
        RelCase{"/home/p", "", "unknown"}, RelCase{"/home/p", "/home/p/pkg/a.go", "pkg/a.go"},
        RelCase{"/home/p/", "/home/p//pkg/./a.go", "pkg/a.go"}, RelCase{"/home/p", "/home/p", "."},
        RelCase{".", "pkg/a.go", "pkg/a.go"}, RelCase{"", "./pkg/a.go", "pkg/a.go"},
        // A relative root is joined in front of a relative path, so it shows up again.
        RelCase{"shop", "shop/a.go", "shop/a.go"},
        RelCase{"/home/p", "/etc/passwd", "../../etc/passwd"},
        RelCase{"proj", "../../etc/x", "../../etc/x"}, RelCase{"/home/p", "../x.go", "../x.go"},
        // One of root and path is absolute: no relative path, the path stays as it is.
        RelCase{"src", "/etc/x", "/etc/x"}, RelCase{"../..", "/x//a.go", "/x//a.go"},
        RelCase{"../..", "../x/a.go", "../x/a.go"},
        // The target "." keeps its element, as the lexical operation does.
        RelCase{"a", "..", "../."}));

TEST(EscapeName, EscapesExactlyTheCharactersThatBreakPathsOrLinks) {
  EXPECT_EQ(escapeName("Cache.Get"), "Cache.Get");
  EXPECT_EQ(escapeName("operator()"), "operator()");
  EXPECT_EQ(escapeName("operator/"), "operator%2F");
  EXPECT_EQ(escapeName("operator[]"), "operator%5B%5D");
  EXPECT_EQ(escapeName("operator|"), "operator%7C");
  EXPECT_EQ(escapeName("a#b^c%d"), "a%23b%5Ec%25d");
  EXPECT_EQ(escapeName("."), "%2E");
  EXPECT_EQ(escapeName(".."), "%2E%2E");
  EXPECT_EQ(escapeName("..."), "...");
  EXPECT_EQ(escapeName("../../etc/x"), "..%2F..%2Fetc%2Fx");
}

TEST(EscapeName, IsReversibleAndKeepsDistinctNamesApart) {
  const std::vector<std::string> names = {
      "operator/", "operator%2F", "operator%252F", ".",  "..", "%2E",    "%2E%2E",
      "a|b",       "a%7Cb",       "[[x]]",         "#^", "",   "a/../b", "%",
  };
  std::set<std::string> escaped;
  for (const std::string& n : names) {
    const std::string e = escapeName(n);
    EXPECT_EQ(unescapeName(e), n) << e;
    EXPECT_EQ(e.find_first_of("/[]|#^"), std::string::npos) << e;
    EXPECT_NE(e, ".");
    EXPECT_NE(e, "..");
    escaped.insert(e);
  }
  EXPECT_EQ(escaped.size(), names.size());
}

TEST(EscapePathElements, KeepsSeparatorsAndDotElements) {
  EXPECT_EQ(escapePathElements("pkg/util/strings.go"), "pkg/util/strings.go");
  EXPECT_EQ(escapePathElements("../c#/x[1].go"), "../c%23/x%5B1%5D.go");
  EXPECT_EQ(escapePathElements("./a|b/../100%"), "./a%7Cb/../100%25");
  EXPECT_EQ(escapePathElements("/abs/x"), "/abs/x");
}

TEST(LinkLabel, EscapesOnlyLabelsTheLinkCannotHold) {
  EXPECT_EQ(linkLabel("Run()"), "Run()");
  EXPECT_EQ(linkLabel("operator/()"), "operator/()");
  EXPECT_EQ(linkLabel("a#b"), "a#b");
  EXPECT_EQ(linkLabel(".."), "..");
  EXPECT_EQ(linkLabel("operator[]()"), "operator%5B%5D()");
  EXPECT_EQ(linkLabel("operator||"), "operator%7C%7C");
}

TEST(InsideVault, RejectsPathsThatClimbOut) {
  EXPECT_TRUE(insideVault("."));
  EXPECT_TRUE(insideVault("Entities/a.md"));
  EXPECT_TRUE(insideVault("..md"));
  EXPECT_TRUE(insideVault("...md"));
  EXPECT_FALSE(insideVault(".."));
  EXPECT_FALSE(insideVault("../x.md"));
  EXPECT_FALSE(insideVault("/etc/x.md"));
}

TEST(VaultLayout, PagePathsForOrdinaryAndUnusualPaths) {
  const VaultLayout layout("/home/p");
  store::EntityData e;
  e.Name = "operator/";
  e.Metadata.Filepath = "/home/p/src/vec.cpp";
  EXPECT_EQ(layout.entityDir(e.Metadata.Filepath), "Entities/src/vec.cpp");
  EXPECT_EQ(layout.entityPage(e), "Entities/src/vec.cpp/operator%2F.md");
  e.Name = "..";
  EXPECT_EQ(layout.entityPage(e), "Entities/src/vec.cpp/%2E%2E.md");
  EXPECT_EQ(layout.filePage("/home/p/pkg/util/strings.go"), "Files/pkg/util/strings.go.md");
  EXPECT_EQ(layout.filePage(""), "Files/unknown.md");
  EXPECT_EQ(layout.folderPage("/home/p"), "Folders/..md");
  EXPECT_EQ(layout.folderPage("/home/p/pkg/util"), "Folders/pkg/util.md");
  // One ".." stays inside the vault, two leave it.
  EXPECT_EQ(layout.filePage("/home/x.go"), "x.go.md");
  EXPECT_EQ(layout.entityDir("/etc/x"), "../etc/x");
}

} // namespace
} // namespace kestrum::vault

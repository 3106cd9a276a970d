#include "vault/export_obsidian.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.h"
#include "vault/sample_store.h"
#include "vault/tree.h"

namespace kestrum::vault {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::readFile;
using kestrum::testing::ScopedTempDir;
using testing::addEntity;
using testing::addFile;
using testing::addFolder;
using testing::listTree;
using testing::sampleStore;

std::string exportOk(const store::ProjectStore& s, const std::string& dir) {
  const Status st = ExportObsidian(s, dir);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return dir;
}

TEST(ExportObsidian, SampleProjectGivesThePagesOfEveryKind) {
  ScopedTempDir tmp;
  const std::string v = exportOk(sampleStore(), tmp.file("vault"));
  EXPECT_EQ(listTree(v), (std::vector<std::string>{
                             "Entities/",
                             "Entities/cmd/",
                             "Entities/cmd/main.go/",
                             "Entities/cmd/main.go/Run.md",
                             "Entities/cmd/tool/",
                             "Entities/cmd/tool/main.go/",
                             "Entities/cmd/tool/main.go/Run.md",
                             "Entities/pkg/",
                             "Entities/pkg/cache/",
                             "Entities/pkg/cache/cache.go/",
                             "Entities/pkg/cache/cache.go/Cache.Get.md",
                             "Entities/pkg/cache/cache.go/Cache.md",
                             "Entities/pkg/cache/cache.go/lookup.md",
                             "Entities/src/",
                             "Entities/src/vec.cpp/",
                             "Entities/src/vec.cpp/normalize.md",
                             "Entities/src/vec.cpp/operator%2F.md",
                             "Entities/src/vec.cpp/operator%7C.md",
                             "Entities/src/vec.h/",
                             "Entities/src/vec.h/Vec.md",
                             "Entities/src/vec.h/operator%5B%5D.md",
                             "Files/",
                             "Files/cmd/",
                             "Files/cmd/main.go.md",
                             "Files/cmd/tool/",
                             "Files/cmd/tool/main.go.md",
                             "Files/doc.go.md",
                             "Files/pkg/",
                             "Files/pkg/cache/",
                             "Files/pkg/cache/cache.go.md",
                             "Files/src/",
                             "Files/src/vec.cpp.md",
                             "Folders/",
                             "Folders/..md",
                             "Folders/pkg/",
                             "Folders/pkg/cache.md",
                             "Folders/src.md",
                             "Project_Kestrumation.md",
                         }));
}

struct PageCase {
  std::string path;
  std::string text;
};

class SamplePage : public ::testing::TestWithParam<PageCase> {};

TEST_P(SamplePage, MatchesLineByLine) {
  ScopedTempDir tmp;
  const std::string v = exportOk(sampleStore(), tmp.file("vault"));
  EXPECT_EQ(readFile(fs::path(v) / GetParam().path), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SamplePage,
    ::testing::Values(
        PageCase{"Project_Kestrumation.md", "Shop caches prices and does vector maths.\n"
                                            "\n"
                                            "## Metrics\n"
                                            "- Total Files: 6\n"
                                            "- Total Entities: 10\n"
                                            "- Documented Entities: 9\n"},
        // Callers: "Run" twice and an unknown name; the link goes to the later "Run".
        PageCase{"Entities/pkg/cache/cache.go/Cache.Get.md",
                 "**Type**: function\n"
                 "**File**: [[Files/pkg/cache/cache.go.md]]\n"
                 "**Signature**: `func (c *Cache) Get(key string) (string, bool)`\n"
                 "\n"
                 "## Analysis\n"
                 "Get returns the cached value for key.\n"
                 "\n"
                 "## Callers\n"
                 "- [[Entities/cmd/tool/main.go/Run.md|Run()]]\n"
                 "\n"
                 "### External Callers\n"
                 "- main.init\n"
                 "## Callees\n"
                 "- [[Entities/pkg/cache/cache.go/lookup.md|lookup()]]\n"
                 "\n"
                 "### External Callees\n"
                 "- sync.Mutex.Lock\n"},
        // A type: no caller or callee sections even with lists.
        PageCase{"Entities/pkg/cache/cache.go/Cache.md",
                 "**Type**: type\n"
                 "**File**: [[Files/pkg/cache/cache.go.md]]\n"
                 "**Signature**: `type Cache struct`\n"
                 "\n"
                 "## Analysis\n"
                 "Cache is a map guarded by a mutex.\n"
                 "\n"},
        // A blank refined summary falls back to phase 1.
        PageCase{"Entities/pkg/cache/cache.go/lookup.md",
                 "**Type**: function\n"
                 "**File**: [[Files/pkg/cache/cache.go.md]]\n"
                 "**Signature**: `func (c *Cache) lookup(key string) string`\n"
                 "\n"
                 "## Analysis\n"
                 "lookup reads the map.\n"
                 "\n"
                 "## Callers\n"
                 "- [[Entities/pkg/cache/cache.go/Cache.Get.md|Cache.Get()]]\n"},
        PageCase{"Entities/cmd/main.go/Run.md",
                 "**Type**: function\n"
                 "**File**: [[Files/cmd/main.go.md]]\n"
                 "**Signature**: `func Run() error`\n"
                 "\n"
                 "## Analysis\n"
                 "[Summary pending]\n"
                 "\n"
                 "## Callees\n"
                 "- [[Entities/pkg/cache/cache.go/Cache.Get.md|Cache.Get()]]\n"
                 "\n"
                 "### External Callees\n"
                 "- fmt.Println\n"},
        // A class; its file has no page but is still named.
        PageCase{"Entities/src/vec.h/Vec.md", "**Type**: class\n"
                                              "**File**: [[Files/src/vec.h.md]]\n"
                                              "**Signature**: `class Vec`\n"
                                              "\n"
                                              "## Analysis\n"
                                              "A small vector.\n"
                                              "\n"},
        // Operator names: escaped in targets; labels escaped only where "[", "]", "|" occur.
        PageCase{"Entities/src/vec.cpp/normalize.md",
                 "**Type**: function\n"
                 "**File**: [[Files/src/vec.cpp.md]]\n"
                 "**Signature**: `Vec normalize(const Vec& v)`\n"
                 "\n"
                 "## Analysis\n"
                 "Scales v to length one.\n"
                 "\n"
                 "## Callees\n"
                 "- [[Entities/src/vec.cpp/operator%2F.md|operator/()]]\n"
                 "- [[Entities/src/vec.h/operator%5B%5D.md|operator%5B%5D()]]\n"
                 "- [[Entities/src/vec.cpp/operator%7C.md|operator%7C()]]\n"
                 "\n"
                 "### External Callees\n"
                 "- std::sqrt\n"},
        PageCase{"Entities/src/vec.h/operator%5B%5D.md",
                 "**Type**: function\n"
                 "**File**: [[Files/src/vec.h.md]]\n"
                 "**Signature**: `double& operator[](size_t i)`\n"
                 "\n"
                 "## Analysis\n"
                 "Element access.\n"
                 "\n"
                 "## Callers\n"
                 "- [[Entities/src/vec.cpp/normalize.md|normalize()]]\n"
                 "- [[Entities/src/vec.cpp/operator%2F.md|operator/()]]\n"},
        PageCase{"Files/pkg/cache/cache.go.md",
                 "## Summary\n"
                 "The cache package.\n"
                 "\n"
                 "**Discovery Coverage**: 87.5%\n"
                 "\n"
                 "## Entities\n"
                 "- [[Entities/pkg/cache/cache.go/Cache.Get.md|Cache.Get]]\n"
                 "- [[Entities/pkg/cache/cache.go/Cache.md|Cache]]\n"
                 "- [[Entities/pkg/cache/cache.go/lookup.md|lookup]]\n"},
        PageCase{"Files/cmd/main.go.md", "## Summary\n"
                                         "Command entry.\n"
                                         "\n"
                                         "## Entities\n"
                                         "- [[Entities/cmd/main.go/Run.md|Run]]\n"},
        PageCase{"Files/cmd/tool/main.go.md", "## Summary\n"
                                              "The tool.\n"
                                              "\n"
                                              "**Discovery Coverage**: 33.3%\n"
                                              "\n"
                                              "## Entities\n"
                                              "- [[Entities/cmd/tool/main.go/Run.md|Run]]\n"},
        PageCase{"Files/src/vec.cpp.md", "## Summary\n"
                                         "Vector arithmetic.\n"
                                         "\n"
                                         "**Discovery Coverage**: 100.0%\n"
                                         "\n"
                                         "## Entities\n"
                                         "- [[Entities/src/vec.cpp/operator%2F.md|operator/]]\n"
                                         "- [[Entities/src/vec.cpp/operator%7C.md|operator%7C]]\n"
                                         "- [[Entities/src/vec.cpp/normalize.md|normalize]]\n"},
        PageCase{"Files/doc.go.md", "## Summary\n"
                                    "Package documentation.\n"
                                    "\n"
                                    "**Discovery Coverage**: 100.0%\n"
                                    "\n"
                                    "## Entities\n"},
        // The project root's own folder record.
        PageCase{"Folders/..md", "## Summary\n"
                                 "The shop project.\n"
                                 "\n"
                                 "## Contents\n"
                                 "- [[Files/doc.go.md]]\n"},
        // vec.h has no summary and no page, but is listed.
        PageCase{"Folders/src.md", "## Summary\n"
                                   "C++ vector code.\n"
                                   "\n"
                                   "## Contents\n"
                                   "- [[Files/src/vec.cpp.md]]\n"
                                   "- [[Files/src/vec.h.md]]\n"},
        PageCase{"Folders/pkg/cache.md", "## Summary\n"
                                         "Caching.\n"
                                         "\n"
                                         "## Contents\n"
                                         "- [[Files/pkg/cache/cache.go.md]]\n"}));

TEST(ExportObsidian, EveryLinkResolvesExceptFileLinksWithoutPage) {
  ScopedTempDir tmp;
  const std::string v = exportOk(sampleStore(), tmp.file("vault"));
  const std::vector<testing::WikiLink> links = testing::wikiLinks(v);
  ASSERT_EQ(links.size(), 34u); // 10 file links, 12 references, 8 file and 4 folder entries
  std::set<std::string> unresolved;
  for (const testing::WikiLink& l : links) {
    if (!fs::is_regular_file(fs::path(v) / l.target)) unresolved.insert(l.target);
  }
  // Only the file without a summary: its entities and its folder name it anyway.
  EXPECT_EQ(unresolved, (std::set<std::string>{"Files/src/vec.h.md"}));
}

TEST(ExportObsidian, SameStoreGivesByteIdenticalVaults) {
  ScopedTempDir tmp;
  const std::string a = exportOk(sampleStore(), tmp.file("a"));
  const std::string b = exportOk(sampleStore(), tmp.file("b"));
  ASSERT_EQ(listTree(a), listTree(b));
  for (const std::string& rel : listTree(a)) {
    if (!rel.ends_with("/")) {
      EXPECT_EQ(readFile(fs::path(a) / rel), readFile(fs::path(b) / rel)) << rel;
    }
  }
}

TEST(ExportObsidian, ClearsWhatTheVaultDirectoryHeld) {
  ScopedTempDir tmp;
  tmp.write("vault/stale/old.md", "old");
  tmp.write("vault/Project_Kestrumation.md", "old project page");
  const std::string v = exportOk(store::NewProjectStore("/p"), tmp.file("vault"));
  EXPECT_EQ(listTree(v), std::vector<std::string>{"Project_Kestrumation.md"});
  EXPECT_EQ(readFile(fs::path(v) / "Project_Kestrumation.md"),
            "## Metrics\n- Total Files: 0\n- Total Entities: 0\n- Documented Entities: 0\n");
}

TEST(ExportObsidian, CreatesMissingParentsWithDirectoryPermissions) {
  ScopedTempDir tmp;
  const mode_t old = umask(022);
  const std::string v = exportOk(sampleStore(), tmp.file("deep/er/vault"));
  umask(old);
  EXPECT_EQ(fs::status(tmp.file("deep")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(fs::path(v) / "Entities/src").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(fs::path(v) / "Files/doc.go.md").permissions(), fs::perms(0644));
}

TEST(ExportObsidian, EntityWithoutFileGoesUnderUnknown) {
  ScopedTempDir tmp;
  store::ProjectStore s = store::NewProjectStore("/p");
  addEntity(s, {1, "orphan", "struct", "", "", std::nullopt, std::nullopt, {}, {}});
  const std::string v = exportOk(s, tmp.file("vault"));
  EXPECT_EQ(readFile(fs::path(v) / "Entities/unknown/orphan.md"),
            "**Type**: struct\n**File**: [[Files/unknown.md]]\n\n## Analysis\n"
            "[Summary pending]\n\n");
}

TEST(ExportObsidian, RepeatedNamesLinkToTheHighestId) {
  ScopedTempDir tmp;
  store::ProjectStore s = store::NewProjectStore(".");
  addEntity(s, {7, "helper", "function", "b.go", "", std::nullopt, std::nullopt, {}, {}});
  addEntity(s, {3, "helper", "struct", "a.go", "", std::nullopt, std::nullopt, {}, {}});
  addEntity(s, {5, "main", "function", "m.go", "", std::nullopt, std::nullopt, {}, {"helper"}});
  const std::string v = exportOk(s, tmp.file("vault"));
  EXPECT_TRUE(fs::exists(fs::path(v) / "Entities/a.go/helper.md"));
  EXPECT_TRUE(fs::exists(fs::path(v) / "Entities/b.go/helper.md"));
  // ID 7 is visited last: its page and its type ("function", so the label has "()").
  EXPECT_NE(readFile(fs::path(v) / "Entities/m.go/main.md")
                .find("## Callees\n- [[Entities/b.go/helper.md|helper()]]\n"),
            std::string::npos);
}

} // namespace
} // namespace kestrum::vault

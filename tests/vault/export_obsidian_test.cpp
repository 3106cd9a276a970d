/*
 * Exports project stores to Obsidian vaults and checks the result as files on disk: the tree of
 * pages, the exact text of sample pages, link integrity, determinism and file modes.
 * `sampleStore()` supplies a small mixed Go and C++ project. Each test exports it into a fresh
 * temporary directory and reads the vault back with `listTree`, `readFile` and `checkVault`. Other
 * tests build their own stores with `addEntity`, `addFile` and `addFolder` to pin down single
 * rules: clearing an old vault, the `unknown` file, calls linked by resolved ID, numbered
 * overloads and stripping control characters from summary text.
 */
#include "vault/export_obsidian.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.h"
#include "vault/link_checker.h"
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

// A failed export is recorded without stopping the test, and the directory is returned either way
// so callers can chain on it. Later reads then fail with their own messages.
std::string exportOk(const records::ProjectStore& s, const std::string& dir) {
  const Status st = ExportObsidian(s, dir);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return dir;
}

TEST(ExportObsidian, SampleProjectGivesThePagesOfEveryKind) {
  ScopedTempDir tmp;
  const std::string v = exportOk(sampleStore(), tmp.file("vault"));
  // `listTree` lists directories with a trailing `/` and sorts byte-wise. `Folders/cmd.md`
  // therefore precedes `Folders/cmd/`, because `.` sorts before `/`, and `Cache.Get.md` precedes
  // `Cache.md`. Entities live under their file's path, file pages mirror the source tree, and
  // folder pages sit one level above their contents.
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
                             "Files/src/vec.h.md",
                             "Folders/",
                             "Folders/cmd.md",
                             "Folders/cmd/",
                             "Folders/cmd/tool.md",
                             "Folders/pkg.md",
                             "Folders/pkg/",
                             "Folders/pkg/cache.md",
                             "Folders/shop.md",
                             "Folders/src.md",
                             "Project_Kestrumation.md",
                         }));
}

// One expected page: its path inside the vault and its complete text.
struct PageCase {
  std::string path;
  std::string text;
};

class SamplePage : public ::testing::TestWithParam<PageCase> {};

// Every case exports the sample anew, so a page test never depends on another case having run.
TEST_P(SamplePage, MatchesLineByLine) {
  ScopedTempDir tmp;
  const std::string v = exportOk(sampleStore(), tmp.file("vault"));
  EXPECT_EQ(readFile(fs::path(v) / GetParam().path), GetParam().text);
}

// The project page counts 10 entities and 9 documented. `Run` in `cmd/main.go`, shown below as
// `[Summary pending]`, is the undocumented one among them.
INSTANTIATE_TEST_SUITE_P(
    Pages, SamplePage,
    ::testing::Values(
        PageCase{"Project_Kestrumation.md", "Shop caches prices and does vector maths.\n"
                                            "\n"
                                            "## Metrics\n"
                                            "- Total Files: 6\n"
                                            "- Total Entities: 10\n"
                                            "- Documented Entities: 9\n"
                                            "\n"
                                            "## Folders\n"
                                            "- [[Folders/shop.md|shop]]\n"},
        // Callers: "Run" twice and an unknown name; the call was linked to the first "Run" by
        // file and line (sampleStore's edges), and the unknown name has no edge.
        PageCase{"Entities/pkg/cache/cache.go/Cache.Get.md",
                 "**Type**: function\n"
                 "**File**: [[Files/pkg/cache/cache.go.md|pkg/cache/cache.go]]\n"
                 "**ID**: 1\n"
                 "**Signature**: `func (c *Cache) Get(key string) (string, bool)`\n"
                 "\n"
                 "## Analysis\n"
                 "Get returns the cached value for key.\n"
                 "\n"
                 "## Callers\n"
                 "- [[Entities/cmd/main.go/Run.md|Run()]]\n"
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
                 "**File**: [[Files/pkg/cache/cache.go.md|pkg/cache/cache.go]]\n"
                 "**ID**: 2\n"
                 "**Signature**: `type Cache struct`\n"
                 "\n"
                 "## Analysis\n"
                 "Cache is a map guarded by a mutex.\n"
                 "\n"},
        // A blank refined summary falls back to phase 1.
        PageCase{"Entities/pkg/cache/cache.go/lookup.md",
                 "**Type**: function\n"
                 "**File**: [[Files/pkg/cache/cache.go.md|pkg/cache/cache.go]]\n"
                 "**ID**: 3\n"
                 "**Signature**: `func (c *Cache) lookup(key string) string`\n"
                 "\n"
                 "## Analysis\n"
                 "lookup reads the map.\n"
                 "\n"
                 "## Callers\n"
                 "- [[Entities/pkg/cache/cache.go/Cache.Get.md|Cache.Get()]]\n"},
        PageCase{"Entities/cmd/main.go/Run.md",
                 "**Type**: function\n"
                 "**File**: [[Files/cmd/main.go.md|cmd/main.go]]\n"
                 "**ID**: 4\n"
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
        // A class; its file has no summary but a page all the same.
        PageCase{"Entities/src/vec.h/Vec.md", "**Type**: class\n"
                                              "**File**: [[Files/src/vec.h.md|src/vec.h]]\n"
                                              "**ID**: 5\n"
                                              "**Signature**: `class Vec`\n"
                                              "\n"
                                              "## Analysis\n"
                                              "A small vector.\n"
                                              "\n"},
        // Operator names: escaped in targets; labels show "[", "]", "|" as look-alikes.
        PageCase{"Entities/src/vec.cpp/normalize.md",
                 "**Type**: function\n"
                 "**File**: [[Files/src/vec.cpp.md|src/vec.cpp]]\n"
                 "**ID**: 9\n"
                 "**Signature**: `Vec normalize(const Vec& v)`\n"
                 "\n"
                 "## Analysis\n"
                 "Scales v to length one.\n"
                 "\n"
                 "## Callees\n"
                 "- [[Entities/src/vec.cpp/operator%2F.md|operator/()]]\n"
                 "- [[Entities/src/vec.h/operator%5B%5D.md|operator［］()]]\n"
                 "- [[Entities/src/vec.cpp/operator%7C.md|operator｜()]]\n"
                 "\n"
                 "### External Callees\n"
                 "- std::sqrt\n"},
        PageCase{"Entities/src/vec.h/operator%5B%5D.md",
                 "**Type**: function\n"
                 "**File**: [[Files/src/vec.h.md|src/vec.h]]\n"
                 "**ID**: 7\n"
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
                 "- [[Entities/pkg/cache/cache.go/lookup.md|lookup]]\n"
                 "\n"
                 "## Calls\n"
                 "```mermaid\n"
                 "flowchart LR\n"
                 "  n0[\"Cache.Get\"]\n"
                 "  n1[\"Cache\"]\n"
                 "  n2[\"lookup\"]\n"
                 "  n0 --> n2\n"
                 "```\n"
                 "\n"
                 "## Folder\n"
                 "- [[Folders/pkg/cache.md|pkg/cache]]\n"},
        PageCase{"Files/cmd/main.go.md", "## Summary\n"
                                         "Command entry.\n"
                                         "\n"
                                         "## Entities\n"
                                         "- [[Entities/cmd/main.go/Run.md|Run]]\n"
                                         "\n"
                                         "## Calls\n"
                                         "```mermaid\n"
                                         "flowchart LR\n"
                                         "  n0[\"Run\"]\n"
                                         "  n1[\"Cache.Get · pkg/cache/cache.go\"]\n"
                                         "  n0 --> n1\n"
                                         "```\n"
                                         "\n"
                                         "## Folder\n"
                                         "- [[Folders/cmd.md|cmd]]\n"},
        PageCase{"Files/cmd/tool/main.go.md", "## Summary\n"
                                              "The tool.\n"
                                              "\n"
                                              "**Discovery Coverage**: 33.3%\n"
                                              "\n"
                                              "## Entities\n"
                                              "- [[Entities/cmd/tool/main.go/Run.md|Run]]\n"
                                              "\n"
                                              "## Calls\n"
                                              "```mermaid\n"
                                              "flowchart LR\n"
                                              "  n0[\"Run\"]\n"
                                              "  n1[\"Cache.Get · pkg/cache/cache.go\"]\n"
                                              "  n0 --> n1\n"
                                              "```\n"
                                              "\n"
                                              "## Folder\n"
                                              "- [[Folders/cmd/tool.md|cmd/tool]]\n"},
        PageCase{"Files/src/vec.cpp.md", "## Summary\n"
                                         "Vector arithmetic.\n"
                                         "\n"
                                         "**Discovery Coverage**: 100.0%\n"
                                         "\n"
                                         "## Entities\n"
                                         "- [[Entities/src/vec.cpp/operator%2F.md|operator/]]\n"
                                         "- [[Entities/src/vec.cpp/operator%7C.md|operator｜]]\n"
                                         "- [[Entities/src/vec.cpp/normalize.md|normalize]]\n"
                                         "\n"
                                         "## Calls\n"
                                         "```mermaid\n"
                                         "flowchart LR\n"
                                         "  n0[\"operator/\"]\n"
                                         "  n1[\"operator#124;\"]\n"
                                         "  n2[\"normalize\"]\n"
                                         "  n3[\"operator#91;#93; · src/vec.h\"]\n"
                                         "  n0 --> n3\n"
                                         "  n2 --> n0\n"
                                         "  n2 --> n1\n"
                                         "  n2 --> n3\n"
                                         "```\n"
                                         "\n"
                                         "## Folder\n"
                                         "- [[Folders/src.md|src]]\n"},
        PageCase{"Files/doc.go.md", "## Summary\n"
                                    "Package documentation.\n"
                                    "\n"
                                    "**Discovery Coverage**: 100.0%\n"
                                    "\n"
                                    "## Entities\n"
                                    "\n"
                                    "## Folder\n"
                                    "- [[Folders/shop.md|shop]]\n"},
        // The project root's own folder record.
        PageCase{"Folders/shop.md", "## Summary\n"
                                    "The shop project.\n"
                                    "\n"
                                    "## Contents\n"
                                    "- [[Files/doc.go.md|doc.go]]\n"
                                    "\n"
                                    "## Sub-folders\n"
                                    "- [[Folders/cmd.md|cmd]]\n"
                                    "- [[Folders/pkg.md|pkg]]\n"
                                    "- [[Folders/src.md|src]]\n"
                                    "\n"
                                    "## Up\n"
                                    "- [[Project_Kestrumation.md|Project]]\n"},
        // vec.h has no summary, but a page, and is listed.
        PageCase{"Folders/src.md", "## Summary\n"
                                   "C++ vector code.\n"
                                   "\n"
                                   "## Contents\n"
                                   "- [[Files/src/vec.cpp.md|vec.cpp]]\n"
                                   "- [[Files/src/vec.h.md|vec.h]]\n"
                                   "\n"
                                   "## Up\n"
                                   "- [[Folders/shop.md|shop]]\n"},
        PageCase{"Folders/pkg/cache.md", "## Summary\n"
                                         "Caching.\n"
                                         "\n"
                                         "## Contents\n"
                                         "- [[Files/pkg/cache/cache.go.md|cache.go]]\n"
                                         "\n"
                                         "## Up\n"
                                         "- [[Folders/pkg.md|pkg]]\n"}));

// `checkVault` walks the whole vault: every wiki link must name an existing page, every page must
// be reachable by links, and every file name must be valid.
TEST(ExportObsidian, EveryLinkResolvesAndEveryPageCanBeReached) {
  ScopedTempDir tmp;
  const std::string v = exportOk(sampleStore(), tmp.file("vault"));
  const testing::VaultReport r = testing::checkVault(v);
  EXPECT_TRUE(r.dangling.empty()) << r.dangling.front();
  EXPECT_TRUE(r.unreachable.empty()) << *r.unreachable.begin();
  EXPECT_TRUE(r.invalidNames.empty()) << r.invalidNames.front();
  // This floor guards against an export that passes the other checks only because it wrote almost
  // no links.
  EXPECT_GT(r.links, 40u);
}

// Two separately built stores are exported into two directories, so equal output cannot come from
// sharing one in-memory store.
TEST(ExportObsidian, SameStoreGivesByteIdenticalVaults) {
  ScopedTempDir tmp;
  const std::string a = exportOk(sampleStore(), tmp.file("a"));
  const std::string b = exportOk(sampleStore(), tmp.file("b"));
  ASSERT_EQ(listTree(a), listTree(b));
  for (const std::string& rel : listTree(a)) {
    // Directory entries end in `/` and have no content to compare.
    if (!rel.ends_with("/")) {
      EXPECT_EQ(readFile(fs::path(a) / rel), readFile(fs::path(b) / rel)) << rel;
    }
  }
}

// An old file whose name the new export writes again and an unrelated subdirectory both disappear.
// Only the new project page remains.
TEST(ExportObsidian, ClearsWhatTheVaultDirectoryHeld) {
  ScopedTempDir tmp;
  tmp.write("vault/stale/old.md", "old");
  tmp.write("vault/Project_Kestrumation.md", "old project page");
  const std::string v = exportOk(records::NewProjectStore("/p"), tmp.file("vault"));
  EXPECT_EQ(listTree(v), std::vector<std::string>{"Project_Kestrumation.md"});
  // An empty store gives a project page with zero metrics and no summary or Folders section.
  EXPECT_EQ(readFile(fs::path(v) / "Project_Kestrumation.md"),
            "## Metrics\n- Total Files: 0\n- Total Entities: 0\n- Documented Entities: 0\n");
}

// The umask is set to 022 so the expected modes are fixed, then restored so later tests run under
// the usual mask.
TEST(ExportObsidian, CreatesMissingParentsWithDirectoryPermissions) {
  ScopedTempDir tmp;
  const mode_t old = umask(022);
  const std::string v = exportOk(sampleStore(), tmp.file("deep/er/vault"));
  umask(old);
  // Both the missing ancestor `deep` and directories inside the vault get 0755, and pages get
  // 0644, which is 0777 and 0666 less the 022 mask.
  EXPECT_EQ(fs::status(tmp.file("deep")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(fs::path(v) / "Entities/src").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(fs::path(v) / "Files/doc.go.md").permissions(), fs::perms(0644));
}

// An entity with an empty file path is filed under `unknown`. Its page links `Files/unknown.md`
// and omits the signature line, because the signature is empty.
TEST(ExportObsidian, EntityWithoutFileGoesUnderUnknown) {
  ScopedTempDir tmp;
  records::ProjectStore s = records::NewProjectStore("/p");
  addEntity(s, {1, "orphan", "struct", "", "", std::nullopt, std::nullopt, {}, {}});
  const std::string v = exportOk(s, tmp.file("vault"));
  // The store has no file record for `unknown`, yet the page still links to that file page. The
  // link checker elsewhere requires such links to resolve.
  EXPECT_EQ(readFile(fs::path(v) / "Entities/unknown/orphan.md"),
            "**Type**: struct\n**File**: [[Files/unknown.md|unknown]]\n**ID**: 1\n\n## Analysis\n"
            "[Summary pending]\n\n");
}

// Two entities share the name `helper`. The page linked is decided only by the ID lists, never by
// the name alone.
TEST(ExportObsidian, CallsLinkTheEntityTheyWereResolvedToAndNamesWithoutAnEdgeNothing) {
  ScopedTempDir tmp;
  records::ProjectStore s = records::NewProjectStore(".");
  addEntity(s, {7, "helper", "function", "b.go", "", std::nullopt, std::nullopt, {}, {}});
  addEntity(s, {3, "helper", "struct", "a.go", "", std::nullopt, std::nullopt, {}, {}});
  addEntity(s, {5, "main", "function", "m.go", "", std::nullopt, std::nullopt, {}, {"helper"}});
  addEntity(s, {6, "other", "function", "m.go", "", std::nullopt, std::nullopt, {}, {"helper"}});
  (*s.Entities)[5]->CalleeIDs = {7};
  (*s.Entities)[7]->Callers = {"main"};
  (*s.Entities)[7]->CallerIDs = {5};
  const std::string v = exportOk(s, tmp.file("vault"));
  EXPECT_TRUE(fs::exists(fs::path(v) / "Entities/a.go/helper.md"));
  EXPECT_TRUE(fs::exists(fs::path(v) / "Entities/b.go/helper.md"));
  // Main's ID 7 points at the function in `b.go`, so the struct of the same name in `a.go` is not
  // linked.
  EXPECT_NE(readFile(fs::path(v) / "Entities/m.go/main.md")
                .find("## Callees\n- [[Entities/b.go/helper.md|helper()]]\n"),
            std::string::npos);
  // `other` names `helper` but has no ID for it, so the name appears only as an external callee.
  EXPECT_NE(readFile(fs::path(v) / "Entities/m.go/other.md")
                .find("## Callees\n\n### External Callees\n- helper\n"),
            std::string::npos);
  EXPECT_NE(readFile(fs::path(v) / "Entities/b.go/helper.md")
                .find("## Callers\n- [[Entities/m.go/main.md|main()]]\n"),
            std::string::npos);
  // The `a.go` helper has no caller IDs, so its page gets no Callers heading at all.
  EXPECT_EQ(readFile(fs::path(v) / "Entities/a.go/helper.md").find("Callers"), std::string::npos);
}

// Overloads and repeated names in one file each get a page, numbered in line order, and the
// file page links every one of them.
TEST(ExportObsidian, OverloadsGetOnePageEach) {
  ScopedTempDir tmp;
  records::ProjectStore s = records::NewProjectStore("/p");
  // Pairs of (entity ID, start line). The IDs are deliberately out of line order to show that
  // numbering follows lines, not IDs.
  const std::vector<std::pair<int64_t, int64_t>> idLine = {{1, 30}, {2, 10}, {3, 20}};
  for (const auto& [id, line] : idLine) {
    addEntity(s, {id, "P::P", "function", "/p/p.cpp", "", std::nullopt, std::nullopt, {}, {}});
    (*s.Entities)[id]->Metadata.StartLine = line;
    (*s.Entities)[id]->Metadata.EndLine = line + 1;
  }
  addEntity(s, {4, "init", "function", "/p/a.go", "", std::nullopt, std::nullopt, {}, {}});
  addEntity(s, {5, "init", "function", "/p/a.go", "", std::nullopt, std::nullopt, {}, {}});
  const std::string v = exportOk(s, tmp.file("vault"));
  EXPECT_EQ(listTree(fs::path(v) / "Entities"),
            (std::vector<std::string>{"a.go/", "a.go/init (2).md", "a.go/init.md", "p.cpp/",
                                      "p.cpp/P%3A%3AP (2).md", "p.cpp/P%3A%3AP (3).md",
                                      "p.cpp/P%3A%3AP.md"}));
  // The ` (2)` page holds ID 3 with its `Lines` range taken from the start and end lines set
  // above.
  EXPECT_EQ(readFile(fs::path(v) / "Entities/p.cpp/P%3A%3AP (2).md"),
            "**Type**: function\n**File**: [[Files/p.cpp.md|p.cpp]]\n**ID**: 3\n"
            "**Lines**: 20-21\n\n## Analysis\n[Summary pending]\n\n");
  // The file page lists the overloads in line order, unnumbered plain name first. Every label is
  // the bare name `P::P`, so only the targets tell them apart.
  EXPECT_NE(readFile(fs::path(v) / "Files/p.cpp.md")
                .find("## Entities\n- [[Entities/p.cpp/P%3A%3AP.md|P::P]]\n"
                      "- [[Entities/p.cpp/P%3A%3AP (2).md|P::P]]\n"
                      "- [[Entities/p.cpp/P%3A%3AP (3).md|P::P]]\n"),
            std::string::npos);
}

} // namespace
} // namespace kestrum::vault

namespace kestrum::vault {
namespace {

// Answers are the model's bytes: NUL, ESC sequences, carriage returns and C1 controls in them
// must not reach the pages (a terminal acts on them, tools stop at a NUL), while the text
// around them, tabs and line breaks stay.
TEST(ExportObsidian, ControlCharactersOfAnswersNeverReachThePages) {
  // The length is given explicitly because the text holds a NUL. Without it the string would end
  // at `alert`, and the bytes after it would never reach the export.
  const std::string hostile =
      std::string("red\x1b[31m alert\0 here\r\nnext\tline\x7f\xc2\x9b!", 35);
  records::ProjectStore s = records::NewProjectStore("/p");
  addEntity(s, {1, "F", "function", "/p/a.go", "func F()", hostile, std::nullopt, {}, {}});
  addEntity(s, {2, "G", "function", "/p/a.go", "func G()", std::nullopt, hostile, {}, {}});
  addFile(s, "/p/a.go", hostile);
  addFolder(s, "/p", hostile);
  s.Analysis.OverallSummary = hostile;
  ScopedTempDir tmp;
  const std::string v = exportOk(s, tmp.file("vault"));
  // The same text goes into both summary fields of an entity, one field for F and the other for G.
  // Together with the file, folder and project records, five pages carry it.
  int shown = 0; // pages that show the answer: two entities, the file, the folder, the project
  for (const std::string& rel : listTree(v)) {
    if (rel.ends_with("/")) continue;
    const std::string text = readFile(fs::path(v) / rel);
    for (const char c : text) {
      // Any byte of 0x80 or above passes this check, so UTF-8 text survives. The two-byte sequence
      // is therefore checked separately on the next line.
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE((byte >= 0x20 && byte != 0x7f) || c == '\n' || c == '\t')
          << rel << " holds byte " << int(byte);
    }
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << rel;
    // This is the expected cleaned form. ESC, NUL, the carriage return, DEL and the two-byte
    // sequence are removed, while `[31m`, the tab and the newline stay.
    if (text.find("red[31m alert here\nnext\tline!") != std::string::npos) ++shown;
  }
  // Exactly five pages must show the cleaned text. If a page dropped the answer entirely, it would
  // pass the byte checks but lower this count.
  EXPECT_EQ(shown, 5);
}

} // namespace
} // namespace kestrum::vault

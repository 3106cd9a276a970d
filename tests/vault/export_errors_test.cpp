// The vault writer's refusals and file system failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "vault/export_obsidian.h"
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

// Everything below `top` must lie in `vault` (or be one of its parents).
void expectNothingOutside(const fs::path& top, const std::string& vault) {
  // For example, a top of `/tmp/X` and a vault of `/tmp/X/a/b/vault` give the prefix `a/b/vault/`.
  const std::string prefix = fs::relative(vault, top).generic_string() + "/";
  for (const std::string& rel : listTree(top)) {
    // The second test lets the vault's own parents through: the directory entry `a/` is a prefix
    // of `a/b/vault/`. A stray `a/x.md` fails both tests.
    EXPECT_TRUE(rel.starts_with(prefix) || prefix.starts_with(rel)) << "written outside: " << rel;
  }
}

// One store built to provoke an escape. `root` is the project root handed to `NewProjectStore`,
// and `fill` adds the hostile entities, files or folders.
struct HostileCase {
  std::string label;
  std::string root;
  std::function<void(records::ProjectStore&)> fill;
};

class HostileStore : public ::testing::TestWithParam<HostileCase> {};

// Paths that climb out of the root are given folders inside the vault; nothing is written
// outside it and every link still resolves.
TEST_P(HostileStore, WritesNothingOutsideTheVault) {
  ScopedTempDir tmp;
  // The vault sits two levels below the temporary directory. A path that climbs one or two levels
  // out of the vault then still lands where `expectNothingOutside` will see it, instead of
  // somewhere the test cannot inspect.
  const std::string vault = tmp.file("a/b/vault");
  records::ProjectStore s = records::NewProjectStore(GetParam().root);
  GetParam().fill(s);
  const Status st = ExportObsidian(s, vault);
  EXPECT_TRUE(st.ok()) << st.error().message();
  expectNothingOutside(tmp.path(), vault);
  const testing::VaultReport r = testing::checkVault(vault);
  // The streamed message is evaluated only when the expectation fails, so `front()` is never
  // called on an empty list.
  EXPECT_TRUE(r.dangling.empty()) << r.dangling.front();
  EXPECT_TRUE(r.invalidNames.empty()) << r.invalidNames.front();
}

// Adds a function entity with a fixed summary text and no callers or callees; only the ID, name
// and file vary between cases.
void entity(records::ProjectStore& s, int64_t id, const std::string& name,
            const std::string& file) {
  addEntity(s, {id, name, "function", file, "", "s", std::nullopt, {}, {}});
}

// The cases cover relative and absolute entity paths, file and folder records outside the root,
// and entity names that look like paths. Each case must export successfully with no escape and no
// broken link.
INSTANTIATE_TEST_SUITE_P(Cases, HostileStore,
                         ::testing::Values(
                             HostileCase{
                                 "RelativeClimb",
                                 "proj",
                                 [](auto& s) { entity(s, 1, "x", "../../etc/x"); },
                             },
                             HostileCase{"AbsoluteOutsideRoot", "/home/p",
                                         [](auto& s) { entity(s, 1, "x", "/etc/passwd"); }},
                             HostileCase{"FileSummaryClimb", "proj",
                                         [](auto& s) { addFile(s, "../../../x.go", "sum"); }},
                             HostileCase{"FolderSummaryClimb", "/home/p/q",
                                         [](auto& s) { addFolder(s, "/etc", "sum"); }},
                             // One ".." lands beside "Entities", still inside the vault.
                             HostileCase{"OneLevelUpStaysInside", "proj",
                                         [](auto& s) { entity(s, 1, "x", "../x.go"); }},
                             HostileCase{"NamesWithSlashesAndDots", "/p",
                                         [](auto& s) {
                                           // These names become page file names, so `..`, `.` and
                                           // slashes would point the page somewhere other than its
                                           // file's directory if written raw.
                                           entity(s, 1, "../../etc/x", "/p/a.go");
                                           entity(s, 2, "..", "/p/a.go");
                                           entity(s, 3, ".", "/p/a.go");
                                           entity(s, 4, "/etc/passwd", "/p/a.go");
                                         }}),
                         [](const auto& info) { return info.param.label; });

// The names are percent-escaped wherever they could act as a path. A leading dot becomes `%2E` and
// `/` becomes `%2F`, so `..` turns into `%2E%2E.md` and stays a page inside `Entities/a.go`.
TEST(HostileStore, EveryEntityGetsItsOwnPageInsideItsDirectory) {
  ScopedTempDir tmp;
  records::ProjectStore s = records::NewProjectStore("/p");
  entity(s, 1, "../../etc/x", "/p/a.go");
  entity(s, 2, "..", "/p/a.go");
  entity(s, 3, ".", "/p/a.go");
  entity(s, 4, "/etc/passwd", "/p/a.go");
  entity(s, 5, "caller", "/p/a.go");
  (*s.Entities)[5]->Callees = {"..", "../../etc/x", ".", "/etc/passwd"};
  (*s.Entities)[5]->CalleeIDs = {2, 1, 3, 4};
  // The listing below is sorted byte-wise, which is why the `%` names come before `caller.md`.
  const std::string vault = tmp.file("vault");
  ASSERT_TRUE(ExportObsidian(s, vault).ok());
  EXPECT_EQ(listTree(fs::path(vault) / "Entities/a.go"),
            (std::vector<std::string>{"%2E%2E.md", "%2E.%2F..%2Fetc%2Fx.md", "%2E.md",
                                      "%2Fetc%2Fpasswd.md", "caller.md"}));
  // Links follow the `CalleeIDs` order {2, 1, 3, 4}, and each target is the escaped page path. The
  // label shows the raw name followed by `()`.
  EXPECT_NE(readFile(fs::path(vault) / "Entities/a.go/caller.md")
                .find("## Callees\n"
                      "- [[Entities/a.go/%2E%2E.md|..()]]\n"
                      "- [[Entities/a.go/%2E.%2F..%2Fetc%2Fx.md|../../etc/x()]]\n"
                      "- [[Entities/a.go/%2E.md|.()]]\n"
                      "- [[Entities/a.go/%2Fetc%2Fpasswd.md|/etc/passwd()]]\n"),
            std::string::npos);
}

// Names and paths full of characters that end, split or redirect wiki links and paths: every
// entity still gets its page and every link still finds its page.
TEST(HostileStore, EveryLinkResolvesWithUnusualNamesAndPaths) {
  ScopedTempDir tmp;
  const std::vector<std::string> names = {
      "operator/", "operator[]", "operator|", "operator||", "a#b",   "x^y", "100%", "%2F",
      ".",         "..",         "...",       "a/../b",     "[[x]]", "]",   "",     "Größe"};
  // The directory and file parts are escaped separately: `c#` becomes `c%23` and `x[1]%^|.cpp`
  // becomes `x%5B1%5D%25%5E%7C.cpp`, as the path on the next lines shows.
  const std::string file = "/p/c#/x[1]%^|.cpp";
  records::ProjectStore s = records::NewProjectStore("/p");
  for (size_t i = 0; i < names.size(); ++i)
    entity(s, int64_t(i) + 1, names[i], file);
  // The caller lists every name both as a caller and as a callee. Once `linkNames` runs, the
  // caller's two lists link every entity.
  addEntity(s, {100, "caller", "function", file, "", "s", std::nullopt, names, names});
  testing::linkNames(s);
  addFile(s, file, "A file.", 50);
  addFolder(s, "/p/c#", "A folder.");
  const std::string vault = tmp.file("vault");
  ASSERT_TRUE(ExportObsidian(s, vault).ok());

  const std::vector<std::string> pages =
      listTree(fs::path(vault) / "Entities/c%23/x%5B1%5D%25%5E%7C.cpp");
  // One page for each of the 16 names, including the empty name, plus one for `caller`.
  EXPECT_EQ(pages.size(), names.size() + 1);
  const testing::VaultReport r = testing::checkVault(vault);
  EXPECT_TRUE(r.dangling.empty()) << r.dangling.front();
  EXPECT_TRUE(r.invalidNames.empty()) << r.invalidNames.front();
  EXPECT_TRUE(r.unreachable.empty()) << *r.unreachable.begin();
  // The caller's two lists, the file's list and every entity's file link at least.
  EXPECT_GE(r.links, 2 * names.size() + (names.size() + 1) * 2);
  // With 16 names the lower bound works out to 2·16 + 17·2 = 66 links.
  expectNothingOutside(tmp.path(), vault);
}

// One export that must fail. `setUp` prepares the file system and store, and the error message
// must match `wantTemplate` once the temporary path is substituted.
struct FailureCase {
  std::string label;
  std::function<void(const ScopedTempDir&, records::ProjectStore&)> setUp;
  std::string vault;        // below the temporary directory
  std::string wantTemplate; // "$T" stands for the temporary directory
};

class ExportFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExportFailure, ReportsTheTextOfTheFailingStep) {
  ScopedTempDir tmp;
  records::ProjectStore s = records::NewProjectStore("");
  GetParam().setUp(tmp, s);
  const Status st = ExportObsidian(s, tmp.file(GetParam().vault));
  ASSERT_FALSE(st.ok());
  std::string want = GetParam().wantTemplate;
  // Every `$T` is replaced, because a message can name the same directory more than once.
  for (size_t at; (at = want.find("$T")) != std::string::npos;) {
    want.replace(at, 2, tmp.path().string());
  }
  EXPECT_EQ(st.error().message(), want);
}

// In the first case, `file` is a regular file, so clearing `file/vault` fails with "not a
// directory". In the second case, `dangling` is a link to a missing path, so creating it as a
// directory fails with "file exists". The failing system call and its path are carried into the
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExportFailure,
    ::testing::Values(
        FailureCase{"ClearBelowAFile", [](const auto& t, auto&) { t.write("file", "x"); },
                    "file/vault",
                    "failed to clear output directory $T/file/vault: unlinkat $T/file/vault: "
                    "not a directory"},
        FailureCase{
            "CreateThroughDanglingLink",
            [](const auto& t, auto&) { fs::create_symlink(t.file("missing"), t.file("dangling")); },
            "dangling/vault",
            "failed to create output directory $T/dangling/vault: mkdir $T/dangling: "
            "file exists"}),
    [](const auto& info) { return info.param.label; });

// Pages and folders whose names would collide (a page "b.md" and a folder "b.md" in one
// place) are told apart instead of failing the export.
TEST(AwkwardNames, NeverFailTheExport) {
  // Cases one and two are the same collision, a page `a/b.md` for entity `b` beside a directory
  // `a/b.md/` for file `a/b.md`, added in opposite orders. Cases three and four do the same for
  // file and folder pages. Case five adds a name that differs only in letter case.
  const std::vector<std::function<void(records::ProjectStore&)>> fills = {
      [](auto& s) {
        entity(s, 1, "b", "a");
        entity(s, 2, "x", "a/b.md");
      },
      [](auto& s) {
        entity(s, 1, "x", "a/b.md");
        entity(s, 2, "b", "a");
      },
      [](auto& s) {
        addFile(s, "a", "one");
        addFile(s, "a.md/b.go", "two");
      },
      [](auto& s) {
        addFolder(s, "a", "one");
        addFolder(s, "a.md/b", "two");
      },
      [](auto& s) {
        entity(s, 1, "x", "d/x.go");
        entity(s, 2, "y", "d/x.go.md/y.go");
        entity(s, 3, "z", "D/X.GO");
      },
  };
  // Each store gets a fresh directory, so a leftover from one case cannot hide or cause a failure
  // in the next. The index in each message tells which case failed.
  for (size_t i = 0; i < fills.size(); ++i) {
    ScopedTempDir tmp;
    records::ProjectStore s = records::NewProjectStore("");
    fills[i](s);
    const Status st = ExportObsidian(s, tmp.file("v"));
    ASSERT_TRUE(st.ok()) << i << ": " << st.error().message();
    const testing::VaultReport r = testing::checkVault(tmp.file("v"));
    EXPECT_TRUE(r.dangling.empty()) << i << ": " << r.dangling.front();
    EXPECT_TRUE(r.caseCollisions.empty()) << i << ": " << r.caseCollisions.front();
    EXPECT_TRUE(r.unreachable.empty()) << i << ": " << *r.unreachable.begin();
  }
}

// Exporting to `.` would clear the current directory; the call must fail with the `RemoveAll`
// message and touch nothing.
TEST(ExportFailure, RefusesToClearTheWorkingDirectory) {
  const Status st = ExportObsidian(records::NewProjectStore(""), ".");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to clear output directory .: RemoveAll .: invalid argument");
}

} // namespace
} // namespace kestrum::vault

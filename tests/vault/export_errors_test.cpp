// The vault writer's refusals and file system failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "vault/export_obsidian.h"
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
  const std::string prefix = fs::relative(vault, top).generic_string() + "/";
  for (const std::string& rel : listTree(top)) {
    EXPECT_TRUE(rel.starts_with(prefix) || prefix.starts_with(rel)) << "written outside: " << rel;
  }
}

struct HostileCase {
  std::string label;
  std::string root;
  std::function<void(store::ProjectStore&)> fill;
  std::string refusedPath; // empty: the export succeeds
};

class HostileStore : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileStore, WritesNothingOutsideTheVault) {
  ScopedTempDir tmp;
  const std::string vault = tmp.file("a/b/vault");
  store::ProjectStore s = store::NewProjectStore(GetParam().root);
  GetParam().fill(s);
  const Status st = ExportObsidian(s, vault);
  if (GetParam().refusedPath.empty()) {
    EXPECT_TRUE(st.ok()) << st.error().message();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "refusing to write " + vault + "/" + GetParam().refusedPath +
                                        ": outside the vault directory");
  }
  expectNothingOutside(tmp.path(), vault);
}

void entity(store::ProjectStore& s, int64_t id, const std::string& name, const std::string& file) {
  addEntity(s, {id, name, "function", file, "", "s", std::nullopt, {}, {}});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileStore,
    ::testing::Values(
        HostileCase{"RelativeClimb", "proj", [](auto& s) { entity(s, 1, "x", "../../etc/x"); },
                    "../etc/x/x.md"},
        HostileCase{"AbsoluteOutsideRoot", "/home/p",
                    [](auto& s) { entity(s, 1, "x", "/etc/passwd"); }, "../etc/passwd/x.md"},
        HostileCase{"FileSummaryClimb", "proj", [](auto& s) { addFile(s, "../../../x.go", "sum"); },
                    "../../x.go.md"},
        HostileCase{"FolderSummaryClimb", "/home/p/q", [](auto& s) { addFolder(s, "/etc", "sum"); },
                    "../../etc.md"},
        // One ".." lands beside "Entities", still inside the vault.
        HostileCase{"OneLevelUpStaysInside", "proj", [](auto& s) { entity(s, 1, "x", "../x.go"); },
                    ""},
        HostileCase{"NamesWithSlashesAndDots", "/p",
                    [](auto& s) {
                      entity(s, 1, "../../etc/x", "/p/a.go");
                      entity(s, 2, "..", "/p/a.go");
                      entity(s, 3, ".", "/p/a.go");
                      entity(s, 4, "/etc/passwd", "/p/a.go");
                    },
                    ""}),
    [](const auto& info) { return info.param.label; });

TEST(HostileStore, EveryEntityGetsItsOwnPageInsideItsDirectory) {
  ScopedTempDir tmp;
  store::ProjectStore s = store::NewProjectStore("/p");
  entity(s, 1, "../../etc/x", "/p/a.go");
  entity(s, 2, "..", "/p/a.go");
  entity(s, 3, ".", "/p/a.go");
  entity(s, 4, "/etc/passwd", "/p/a.go");
  entity(s, 5, "caller", "/p/a.go");
  (*s.Entities)[5]->Callees = {"..", "../../etc/x", ".", "/etc/passwd"};
  const std::string vault = tmp.file("vault");
  ASSERT_TRUE(ExportObsidian(s, vault).ok());
  EXPECT_EQ(listTree(fs::path(vault) / "Entities/a.go"),
            (std::vector<std::string>{"%2E%2E.md", "%2E.md", "%2Fetc%2Fpasswd.md",
                                      "..%2F..%2Fetc%2Fx.md", "caller.md"}));
  EXPECT_NE(readFile(fs::path(vault) / "Entities/a.go/caller.md")
                .find("## Callees\n"
                      "- [[Entities/a.go/%2E%2E.md|..()]]\n"
                      "- [[Entities/a.go/..%2F..%2Fetc%2Fx.md|../../etc/x()]]\n"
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
  const std::string file = "/p/c#/x[1]%^|.cpp";
  store::ProjectStore s = store::NewProjectStore("/p");
  for (size_t i = 0; i < names.size(); ++i)
    entity(s, int64_t(i) + 1, names[i], file);
  addEntity(s, {100, "caller", "function", file, "", "s", std::nullopt, names, names});
  addFile(s, file, "A file.", 50);
  addFolder(s, "/p/c#", "A folder.");
  const std::string vault = tmp.file("vault");
  ASSERT_TRUE(ExportObsidian(s, vault).ok());

  const std::vector<std::string> pages =
      listTree(fs::path(vault) / "Entities/c%23/x%5B1%5D%25%5E%7C.cpp");
  EXPECT_EQ(pages.size(), names.size() + 1);
  const std::vector<testing::WikiLink> links = testing::wikiLinks(vault);
  // The caller's two lists, the file's list, every entity's file link and the folder's entry.
  EXPECT_EQ(links.size(), 2 * names.size() + (names.size() + 1) * 2 + 1);
  for (const testing::WikiLink& l : links) {
    EXPECT_TRUE(fs::is_regular_file(fs::path(vault) / l.target)) << l.page << " -> " << l.target;
  }
  expectNothingOutside(tmp.path(), vault);
}

struct FailureCase {
  std::string label;
  std::function<void(const ScopedTempDir&, store::ProjectStore&)> setUp;
  std::string vault;        // below the temporary directory
  std::string wantTemplate; // "$T" stands for the temporary directory
};

class ExportFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExportFailure, ReportsTheTextOfTheFailingStep) {
  ScopedTempDir tmp;
  store::ProjectStore s = store::NewProjectStore("");
  GetParam().setUp(tmp, s);
  const Status st = ExportObsidian(s, tmp.file(GetParam().vault));
  ASSERT_FALSE(st.ok());
  std::string want = GetParam().wantTemplate;
  for (size_t at; (at = want.find("$T")) != std::string::npos;) {
    want.replace(at, 2, tmp.path().string());
  }
  EXPECT_EQ(st.error().message(), want);
}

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
            "file exists"},
        // "a"/"b" writes Entities/a/b.md; the file "a/b.md" then needs it as a directory.
        FailureCase{"EntityDirIsAPage",
                    [](const auto&, auto& s) {
                      entity(s, 1, "b", "a");
                      entity(s, 2, "x", "a/b.md");
                    },
                    "v",
                    "failed to create entity dir $T/v/Entities/a/b.md: mkdir "
                    "$T/v/Entities/a/b.md: not a directory"},
        FailureCase{"FileDirIsAPage",
                    [](const auto&, auto& s) {
                      addFile(s, "a", "one");
                      addFile(s, "a.md/b.go", "two");
                    },
                    "v",
                    "failed to create file dir $T/v/Files/a.md: mkdir $T/v/Files/a.md: "
                    "not a directory"},
        FailureCase{"FolderDirIsAPage",
                    [](const auto&, auto& s) {
                      addFolder(s, "a", "one");
                      addFolder(s, "a.md/b", "two");
                    },
                    "v",
                    "failed to create folder dir $T/v/Folders/a.md: mkdir $T/v/Folders/a.md: "
                    "not a directory"},
        // The page of "b" in file "a" is a directory made for the file "a/b.md": the file
        // system's error comes back unwrapped.
        FailureCase{"PageIsADirectory",
                    [](const auto&, auto& s) {
                      entity(s, 1, "x", "a/b.md");
                      entity(s, 2, "b", "a");
                    },
                    "v", "open $T/v/Entities/a/b.md: is a directory"}),
    [](const auto& info) { return info.param.label; });

TEST(ExportFailure, PagesWrittenBeforeTheFailureStay) {
  ScopedTempDir tmp;
  store::ProjectStore s = store::NewProjectStore("");
  entity(s, 1, "x", "a/b.md");
  entity(s, 2, "b", "a");
  ASSERT_FALSE(ExportObsidian(s, tmp.file("v")).ok());
  EXPECT_EQ(listTree(tmp.file("v")),
            (std::vector<std::string>{"Entities/", "Entities/a/", "Entities/a/b.md/",
                                      "Entities/a/b.md/x.md", "Project_Kestrumation.md"}));
}

TEST(ExportFailure, RefusesToClearTheWorkingDirectory) {
  const Status st = ExportObsidian(store::NewProjectStore(""), ".");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "failed to clear output directory .: RemoveAll .: invalid argument");
}

} // namespace
} // namespace kestrum::vault

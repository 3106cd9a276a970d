// A vault made from an awkward store still opens everywhere, keeps every entity and can be
// walked from the project page down to every page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "support/process.h"
#include "support/temp_dir.h"
#include "vault/export_archive.h"
#include "vault/export_obsidian.h"
#include "vault/link_checker.h"
#include "vault/sample_store.h"
#include "vault/zip_vault.h"

namespace kestrum::vault {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::readFile;
using kestrum::testing::ScopedTempDir;
using testing::addEntity;
using testing::addFile;
using testing::addFolder;

// Adds a function entity with signature name + "()" and a one-line summary, and sets lines line to
// line+2. The line decides the numbering among same-named entities of one file. Callees are given
// by name.
void fn(records::ProjectStore& s, int64_t id, const std::string& name, const std::string& file,
        int64_t line, std::vector<std::string> callees = {}) {
  addEntity(s, {id,
                name,
                "function",
                file,
                name + "()",
                "Does " + name + ".",
                std::nullopt,
                {},
                std::move(callees)});
  (*s.Entities)[id]->Metadata.StartLine = line;
  (*s.Entities)[id]->Metadata.EndLine = line + 2;
}

// Overloads, repeated Go init functions, operators, names that differ only in case, characters
// Windows or Obsidian refuse, a 300-character name, a folder named like a file page, and
// files of three absolute roots recorded under the first.
records::ProjectStore awkwardStore() {
  // The store root is /abs/a, but some files below lie under /abs/b and /other, outside it.
  records::ProjectStore s = records::NewProjectStore("/abs/a");
  const std::string p = "/abs/a/p.cpp";
  fn(s, 1, "P::P", p, 30);
  fn(s, 2, "P::P", p, 10);
  fn(s, 3, "P::P", p, 20);
  fn(s, 4, "f", p, 40, {"P::P", "g", "operator[]"});
  fn(s, 5, "f", p, 50);
  fn(s, 6, "geo::Vec::operator[]", p, 60);
  fn(s, 7, "geo::Vec::operator<", p, 70);
  fn(s, 8, "operator\"\"_m", p, 80);
  fn(s, 9, "operator[]", p, 85);
  fn(s, 10, "operator/", p, 86);
  // Foo, foo and FOO differ only in case, so two of them must be numbered.
  fn(s, 11, "Foo", p, 90);
  fn(s, 12, "foo", p, 91);
  fn(s, 13, "FOO", p, 92);
  // These two names differ only in their last character, so after shortening they must still get
  // separate pages.
  fn(s, 14, std::string(300, 'x'), p, 93);
  fn(s, 15, std::string(299, 'x') + "y", p, 94);
  fn(s, 16, "a:b*c?d\"e<f>g|h\\i#j^k[l]m\tn", p, 95);
  fn(s, 17, "trailing. ", p, 96);
  fn(s, 18, "CON", p, 97);
  fn(s, 19, "nul.txt", p, 98);
  fn(s, 20, ".hidden", p, 99);
  // An empty name still needs its own page.
  fn(s, 21, "", p, 100);
  // x.go and X.go differ only in case. 'X' comes before 'x' in byte order, so Helper's folder
  // keeps X.go and the init folder becomes "x.go (2)".
  fn(s, 30, "init", "/abs/a/go/x.go", 3);
  fn(s, 31, "init", "/abs/a/go/x.go", 9, {"init", "Helper"});
  fn(s, 32, "Helper", "/abs/a/go/X.go", 1);
  // Backslashes and dots in a file path must not lead out of the Entities folder.
  fn(s, 33, "evil", "/abs/a/..\\..\\evil/e.c", 1);
  fn(s, 34, "inner", "/abs/a/d/x.go.md/y.go", 1);
  fn(s, 35, "outer", "/abs/a/d/x.go", 1, {"inner"});
  // onB calls across roots. onC and onD lie under /other/c and /other/d/sub, so they share the
  // folder "other".
  fn(s, 36, "onB", "/abs/b/src/b.go", 1, {"onC", "Helper"});
  fn(s, 37, "onC", "/other/c/c.go", 1);
  fn(s, 40, "onTop", "/abs/b/top.go", 1);
  fn(s, 38, "onD", "/other/d/sub/d.go", 1);
  fn(s, 39, "lost", "", 1);
  addFile(s, p, "Points.", 90);
  addFile(s, "/abs/b/src/b.go", "B.");
  addFile(s, "/abs/a/d/x.go", "");
  addFolder(s, "/abs/a", "Root a.");
  addFolder(s, "/abs/b/src", "B src.");
  addFolder(s, "/abs/a/go", "Go.");
  testing::linkNames(s);
  return s;
}

// Uses EXPECT rather than ASSERT for the export, so the vault path is returned whether or not the
// export succeeded.
std::string exportAwkward(const ScopedTempDir& tmp) {
  const std::string vault = tmp.file("vault");
  const Status st = ExportObsidian(awkwardStore(), vault);
  EXPECT_TRUE(st.ok()) << st.error().message();
  return vault;
}

// Puts one report entry per line into a failure message.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v)
    out += s + "\n";
  return out;
}

// The link count must exceed 100, so a vault with few links cannot pass these checks trivially.
TEST(VaultWalk, EveryNameIsValidEverywhereAndEveryLinkResolves) {
  ScopedTempDir tmp;
  const testing::VaultReport r = testing::checkVault(exportAwkward(tmp));
  EXPECT_TRUE(r.invalidNames.empty()) << join(r.invalidNames);
  EXPECT_TRUE(r.caseCollisions.empty()) << join(r.caseCollisions);
  EXPECT_TRUE(r.dangling.empty()) << join(r.dangling);
  EXPECT_GT(r.links, 100u);
}

TEST(VaultWalk, EveryPageIsReachableFromTheProjectPage) {
  ScopedTempDir tmp;
  const testing::VaultReport r = testing::checkVault(exportAwkward(tmp));
  EXPECT_TRUE(r.unreachable.empty()) << join({r.unreachable.begin(), r.unreachable.end()});
}

// Every page under Entities must carry an "**ID**: n" line. The map must hold as many ids as the
// store, each counted once, so no entity is missing and none is written twice.
TEST(VaultWalk, EveryEntityHasItsOwnPageShowingItsId) {
  ScopedTempDir tmp;
  const std::string vault = exportAwkward(tmp);
  const records::ProjectStore s = awkwardStore();
  std::map<int64_t, int> pagesPerId;
  static const std::regex kId(R"(\*\*ID\*\*: (\d+)\n)");
  for (const std::string& rel : testing::listTree(fs::path(vault) / "Entities")) {
    if (rel.ends_with("/")) continue;
    std::smatch m;
    const std::string text = readFile(fs::path(vault) / "Entities" / rel);
    ASSERT_TRUE(std::regex_search(text, m, kId)) << rel;
    ++pagesPerId[std::stoll(m[1])];
  }
  EXPECT_EQ(pagesPerId.size(), s.Entities->size());
  for (const auto& [id, entity] : *s.Entities)
    EXPECT_EQ(pagesPerId[id], 1) << entity->Name;
}

// Several absolute roots: each gets a folder of its own named after it (for /other/c and
// /other/d/sub, the longest folder holding both: "other"). Same names in one file are numbered
// in line order; of two files differing only in case, the second in byte order is numbered.
TEST(VaultWalk, EachRootGetsAFolderOfItsOwn) {
  ScopedTempDir tmp;
  const fs::path v = exportAwkward(tmp);
  // Pages exist for folders with no folder record too, such as Folders/other.md and
  // Folders/other/d/sub.md.
  for (const char* page : {"Entities/a/p.cpp/P%3A%3AP.md",
                           "Entities/a/p.cpp/P%3A%3AP (2).md",
                           "Entities/a/p.cpp/P%3A%3AP (3).md",
                           "Entities/a/p.cpp/f.md",
                           "Entities/a/p.cpp/f (2).md",
                           "Entities/a/go/X.go/Helper.md",
                           "Entities/a/go/x.go (2)/init.md",
                           "Entities/a/go/x.go (2)/init (2).md",
                           "Entities/b/src/b.go/onB.md",
                           "Entities/b/top.go/onTop.md",
                           "Entities/other/c/c.go/onC.md",
                           "Entities/other/d/sub/d.go/onD.md",
                           "Files/a/p.cpp.md",
                           "Files/b/src/b.go.md",
                           "Folders/a.md",
                           "Folders/b.md",
                           "Folders/b/src.md",
                           "Folders/other.md",
                           "Folders/other/d/sub.md",
                           "Folders/a/go.md"}) {
    EXPECT_TRUE(fs::is_regular_file(v / page)) << page;
  }
  // Line order: the P::P at line 10 (ID 2) gets the plain name.
  EXPECT_NE(readFile(v / "Entities/a/p.cpp/P%3A%3AP.md").find("**ID**: 2\n"), std::string::npos);
  EXPECT_NE(readFile(v / "Entities/a/p.cpp/P%3A%3AP (3).md").find("**ID**: 1\n"),
            std::string::npos);
}

// The Python script fails on any entry name holding a backslash, and it prints the entry count.
// That count must equal listTree's count, which includes directories, so every directory is an
// entry too.
TEST(VaultWalk, ArchiveReadsWithUnzipAndPythonAndHasNoBackslash) {
  ScopedTempDir tmp;
  const std::string vault = exportAwkward(tmp);
  const std::string zip = tmp.file("v.zip");
  ASSERT_TRUE(ZipObsidianVault(vault, zip).ok());
  const auto t = kestrum::testing::runProcess({"unzip", "-t", zip});
  EXPECT_EQ(t.exitStatus, 0) << t.out << t.err;
  const auto py = kestrum::testing::runProcess({"python3", "-c",
                                                "import sys, zipfile\n"
                                                "z = zipfile.ZipFile(sys.argv[1])\n"
                                                "assert z.testzip() is None\n"
                                                "for i in z.infolist():\n"
                                                "    assert '\\\\' not in i.filename, i.filename\n"
                                                "    z.read(i)\n"
                                                "print(len(z.infolist()))\n",
                                                zip});
  EXPECT_EQ(py.exitStatus, 0) << py.err;
  EXPECT_EQ(std::stoul(py.out), testing::listTree(vault).size());
}

// Both archives get the same fixed time. The project page of "one" is set an hour back (name[0] ==
// 'o' gives hours(1), otherwise hours(0)), so equal bytes show that entry times come from the
// passed value and not from the files. zipinfo must show that fixed time.
TEST(VaultWalk, SameStoreGivesTheSameArchiveBytes) {
  ScopedTempDir tmp;
  std::vector<std::string> archives;
  for (const char* name : {"one", "two"}) {
    const std::string vault = tmp.file(name);
    ASSERT_TRUE(ExportObsidian(awkwardStore(), vault).ok());
    // Page times differ between the two exports; the archive must not show it.
    fs::last_write_time(fs::path(vault) / "Project_Kestrumation.md",
                        fs::file_time_type::clock::now() - std::chrono::hours(name[0] == 'o'));
    const std::string zip = tmp.file(std::string(name) + ".zip");
    ASSERT_TRUE(ZipObsidianVault(vault, zip, {std::time_t{1700000000}}).ok());
    archives.push_back(readFile(zip));
  }
  EXPECT_EQ(archives[0], archives[1]);
  const auto info = kestrum::testing::runProcess({"zipinfo", "-T", tmp.file("one.zip")});
  EXPECT_NE(info.out.find("2023111"), std::string::npos) << info.out;
}

} // namespace
} // namespace kestrum::vault

namespace kestrum::vault {
namespace {

// The export writes the pages straight into the archive; what a user unpacks must be exactly
// what packing the written vault gives, byte for byte: entries, order, modes and contents.
TEST(StreamedVault, HasTheBytesOfTheWrittenVaultPacked) {
  // Each store is exported and packed from disk, and then packed again straight from vaultEntries.
  // Both archives must be byte-equal under two umasks, so the streamed modes must match what the
  // written files get.
  struct Case {
    const char* label;
    records::ProjectStore store;
  };
  Case cases[] = {{"sample", testing::sampleStore()},
                  {"awkward", awkwardStore()},
                  {"empty", records::NewProjectStore(".")}};
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + " umask " + std::to_string(mask));
      ScopedTempDir tmp;
      // The umask stays set across the export and ZipEntries, because it decides the modes of the
      // written files that the streamed archive must match.
      const mode_t old = umask(mask);
      const std::string vault = tmp.file("vault");
      ASSERT_TRUE(ExportObsidian(c.store, vault).ok());
      ASSERT_TRUE(ZipObsidianVault(vault, tmp.file("packed.zip"), {std::time_t{1700000000}}).ok());
      const VaultPages pages(c.store);
      auto entries = vaultEntries(pages, "vault");
      ASSERT_TRUE(entries.ok()) << entries.error().message();
      const Status st = ZipEntries(*entries, tmp.file("streamed.zip"), {std::time_t{1700000000}});
      umask(old);
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_EQ(readFile(tmp.file("streamed.zip")), readFile(tmp.file("packed.zip")));
    }
  }
}

} // namespace
} // namespace kestrum::vault

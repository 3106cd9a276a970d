// A whole vault written from a store and packed: what a user unpacks is what was written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "store/manager.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "vault/export_obsidian.h"
#include "vault/sample_store.h"
#include "vault/tree.h"
#include "vault/zip_vault.h"

namespace kestrum::vault {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::ProcessResult;
using kestrum::testing::readFile;
using kestrum::testing::runProcess;
using kestrum::testing::ScopedTempDir;
using testing::listTree;

struct stat statOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(VaultArchive, UnzippedArchiveEqualsTheExportedVault) {
  ScopedTempDir tmp;
  const std::string vault = tmp.file("obsidian_vault_export_tmp");
  ASSERT_TRUE(ExportObsidian(testing::sampleStore(), vault).ok());
  const Status st = ZipObsidianVault(vault, tmp.file("vault.zip"));
  ASSERT_TRUE(st.ok()) << st.error().message();

  const ProcessResult r = runProcess({"unzip", "-q", tmp.file("vault.zip"), "-d", tmp.file("x")});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  const std::vector<std::string> entries = listTree(vault);
  ASSERT_EQ(listTree(tmp.file("x")), entries);
  for (const std::string& rel : entries) {
    const struct stat a = statOf(fs::path(vault) / rel);
    const struct stat b = statOf(fs::path(tmp.file("x")) / rel);
    EXPECT_EQ(a.st_mode, b.st_mode) << rel;
    if (rel.ends_with("/")) continue;
    // unzip restores the modification time of files to the second.
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << rel;
    EXPECT_EQ(readFile(fs::path(vault) / rel), readFile(fs::path(tmp.file("x")) / rel)) << rel;
  }
}

// The export reads a store as it comes back from the store file (empty optional texts come
// back absent, tables as saved): the pages are the same as from the store in memory.
TEST(VaultArchive, StoreReadBackFromItsFileGivesTheSamePages) {
  ScopedTempDir tmp;
  records::ProjectStore s = testing::sampleStore();
  (*s.Entities)[4]->RefinedSummary = "";
  auto manager = store::Manager::NewManager(tmp.file("kestrum.bin"));
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  const Status saved = manager->Save(s);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  auto loaded = manager->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();

  ASSERT_TRUE(ExportObsidian(s, tmp.file("a")).ok());
  ASSERT_TRUE(ExportObsidian(*loaded, tmp.file("b")).ok());
  const std::vector<std::string> entries = listTree(tmp.file("a"));
  ASSERT_EQ(listTree(tmp.file("b")), entries);
  for (const std::string& rel : entries) {
    if (rel.ends_with("/")) continue;
    EXPECT_EQ(readFile(fs::path(tmp.file("a")) / rel), readFile(fs::path(tmp.file("b")) / rel))
        << rel;
  }
}

TEST(VaultArchive, VaultWithOnlyTheProjectPageHasOneDeflatedEntry) {
  ScopedTempDir tmp;
  ASSERT_TRUE(ExportObsidian(records::NewProjectStore("."), tmp.file("v")).ok());
  ASSERT_TRUE(ZipObsidianVault(tmp.file("v"), tmp.file("v.zip")).ok());
  const ProcessResult r = runProcess({"zipinfo", "-1", tmp.file("v.zip")});
  EXPECT_EQ(r.out, "Project_Kestrumation.md\n");
  const ProcessResult v = runProcess({"zipinfo", tmp.file("v.zip")});
  EXPECT_NE(v.out.find(" defN "), std::string::npos) << v.out;
}

} // namespace
} // namespace kestrum::vault

// Where an archive may land and what killed exports leave: the target is a regular file or
// nothing, a replaced archive keeps its permission bits, and leftovers are cleared unless a
// running export still holds them.
#include "vault/archive_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "support/process.h"
#include "support/temp_dir.h"
#include "tree.h"
#include "vault/zip_vault.h"

namespace kestrum::vault {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::readFile;
using kestrum::testing::ScopedTempDir;

using vault::testing::namesIn;

struct TargetCase {
  std::string label;
  std::function<void(const ScopedTempDir&)> plant; // puts something at "v.zip"
  std::string kind;
  std::function<void(const ScopedTempDir&)> check; // it is still there, unchanged
};

class RefusedTarget : public ::testing::TestWithParam<TargetCase> {};

// Renaming the archive over any of these would replace a pipe, a directory or a link (and
// through it what it names) with a plain file.
TEST_P(RefusedTarget, IsLeftAsItWasAndNothingIsWritten) {
  ScopedTempDir tmp;
  tmp.write("vault/Project_Kestrumation.md", "## Metrics\n");
  GetParam().plant(tmp);
  const std::vector<std::string> before = namesIn(tmp.path());
  const Status st = ZipObsidianVault(tmp.file("vault"), tmp.file("v.zip"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to create zip: refusing to export to " +
                                      tmp.file("v.zip") + ": it is " + GetParam().kind +
                                      ", not a regular file");
  EXPECT_EQ(namesIn(tmp.path()), before);
  GetParam().check(tmp);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RefusedTarget,
    ::testing::Values(
        TargetCase{
            "Fifo",
            [](const ScopedTempDir& t) { ASSERT_EQ(mkfifo(t.file("v.zip").c_str(), 0644), 0); },
            "a named pipe",
            [](const ScopedTempDir& t) {
              EXPECT_EQ(fs::status(t.file("v.zip")).type(), fs::file_type::fifo);
            }},
        TargetCase{"LinkToAFile",
                   [](const ScopedTempDir& t) {
                     t.write("precious", "precious");
                     fs::create_symlink("precious", t.file("v.zip"));
                   },
                   "a symbolic link",
                   [](const ScopedTempDir& t) {
                     EXPECT_TRUE(fs::is_symlink(t.file("v.zip")));
                     EXPECT_EQ(readFile(t.file("precious")), "precious");
                   }},
        TargetCase{
            "Directory", [](const ScopedTempDir& t) { t.write("v.zip/keep.txt", "keep"); },
            "a directory",
            [](const ScopedTempDir& t) { EXPECT_EQ(readFile(t.file("v.zip/keep.txt")), "keep"); }},
        TargetCase{"LinkToADevice",
                   [](const ScopedTempDir& t) { fs::create_symlink("/dev/null", t.file("v.zip")); },
                   "a symbolic link",
                   [](const ScopedTempDir& t) {
                     EXPECT_EQ(fs::read_symlink(t.file("v.zip")), "/dev/null");
                   }}),
    [](const auto& info) { return info.param.label; });

// Only looks: a device node is named as such and never opened or written.
TEST(CheckArchiveTarget, NamesADeviceAndAcceptsAFileOrNothing) {
  ScopedTempDir tmp;
  const Status device = checkArchiveTarget("/dev/null");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(),
            "refusing to export to /dev/null: it is a character device, not a regular file");
  tmp.write("old.zip", "earlier");
  EXPECT_TRUE(checkArchiveTarget(tmp.file("old.zip")).ok());
  EXPECT_TRUE(checkArchiveTarget(tmp.file("new.zip")).ok());
}

TEST(ArchiveFile, AReplacedArchiveKeepsItsPermissionBits) {
  ScopedTempDir tmp;
  tmp.write("vault/Project_Kestrumation.md", "## Metrics\n");
  for (const fs::perms perms : {fs::perms(0600), fs::perms(0640), fs::perms(0604)}) {
    tmp.write("v.zip", "earlier");
    fs::permissions(tmp.file("v.zip"), perms);
    const mode_t old = umask(0);
    const Status st = ZipObsidianVault(tmp.file("vault"), tmp.file("v.zip"));
    umask(old);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_NE(readFile(tmp.file("v.zip")), "earlier");
    EXPECT_EQ(fs::status(tmp.file("v.zip")).permissions(), perms);
  }
}

// A file or directory that a running export holds is locked by it; these hold the lock from
// a separate open file, as another process would.
class HeldOpen {
public:
  explicit HeldOpen(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldOpen() { close(fd_); }

private:
  int fd_;
};

TEST(StaleExportFiles, TemporaryArchivesNobodyHoldsAreRemoved) {
  ScopedTempDir tmp;
  const std::vector<std::string> kept = {".v.zip.tmp-00000000000000ff", // held by a running export
                                         ".v.zip.tmp-0123", // not one of the export's names
                                         ".w.zip.tmp-0123456789abcdef",  // another archive's
                                         "v.zip",                        // the archive itself
                                         "v.zip.tmp-0123456789abcdef",   // not hidden
                                         ".v.zip.tmp-0123456789abcdeg"}; // not hex
  for (const std::string& name : kept)
    tmp.write(name, "x");
  tmp.write(".v.zip.tmp-0123456789abcdef", std::string(1 << 20, 'z'));
  tmp.write(".v.zip.tmp-fedcba9876543210", "partial");
  const HeldOpen running(tmp.file(".v.zip.tmp-00000000000000ff"));
  removeStaleArchiveFiles(tmp.file("v.zip"));
  std::vector<std::string> want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(tmp.path()), want);
}

TEST(StaleExportFiles, ScratchDirectoriesNobodyHoldsAreRemoved) {
  ScopedTempDir tmp;
  tmp.write("obsidian_vault_export_tmp.Ab12Cd/Entities/a.go/F.md", "page");
  tmp.write("obsidian_vault_export_tmp.Zz99yy/Project_Kestrumation.md", "page");
  tmp.write("obsidian_vault_export_tmp.Held00/Project_Kestrumation.md", "page");
  tmp.write("obsidian_vault_export_tmp.toolong/keep.md", "mine");
  tmp.write("obsidian_vault_export_tmp/keep.md", "mine");
  tmp.write("obsidian_vault_export_tmp.file01", "a file, not a directory");
  const HeldOpen running(tmp.file("obsidian_vault_export_tmp.Held00"));
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  removeStaleScratchDirs("obsidian_vault_export_tmp");
  fs::current_path(cwd);
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"obsidian_vault_export_tmp",
                                                           "obsidian_vault_export_tmp.Held00",
                                                           "obsidian_vault_export_tmp.file01",
                                                           "obsidian_vault_export_tmp.toolong"}));
  EXPECT_EQ(readFile(tmp.file("obsidian_vault_export_tmp.Held00/Project_Kestrumation.md")), "page");
}

} // namespace
} // namespace kestrum::vault

// The store lock on a real file system: what it refuses at the lock path, and when its lock
// file stays.
#include "store/store_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "records/records.h"
#include "support/temp_dir.h"

namespace kestrum::store {
namespace {

namespace fs = std::filesystem;
using ::kestrum::testing::ScopedTempDir;

Manager managerFor(const std::string& path) {
  auto m = Manager::NewManager(path);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return std::move(m).value();
}

// A named pipe at the lock path used to block the open for ever; a directory was locked as
// if it were the lock file. Both modes refuse them, and links, without waiting.
TEST(StoreLock, ALockPathThatIsNotAFileIsRefused) {
  const std::function<void(const std::string&)> plants[] = {
      [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
      [](const std::string& p) { fs::create_directory(p); },
      [](const std::string& p) { fs::create_symlink("elsewhere", p); },
  };
  for (const auto& plant : plants) {
    ScopedTempDir dir;
    const std::string lock = dir.file("s.bin.lock");
    plant(lock);
    const Manager m = managerFor(dir.file("s.bin"));
    for (const auto mode : {StoreLock::Mode::kShared, StoreLock::Mode::kExclusive}) {
      auto held = StoreLock::Acquire(m, mode);
      ASSERT_FALSE(held.ok());
      EXPECT_EQ(held.error().message(), "failed to lock store: " + lock + " is not a regular file");
    }
    EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(lock)));
  }
}

// A lock file made for a store that never came to be (a mistyped path) goes with the lock; one
// whose store exists, or that was there before, stays.
TEST(StoreLock, TheLockFileStaysOnlyWhereThereIsAStore) {
  ScopedTempDir dir;
  const Manager missing = managerFor(dir.file("missing.bin"));
  {
    auto held = StoreLock::Acquire(missing, StoreLock::Mode::kExclusive);
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_TRUE(fs::exists(dir.file("missing.bin.lock")));
    // While held, nobody else gets it.
    EXPECT_FALSE(StoreLock::Acquire(missing, StoreLock::Mode::kShared).ok());
  }
  EXPECT_FALSE(fs::exists(dir.file("missing.bin.lock")));

  const Manager created = managerFor(dir.file("created.bin"));
  {
    auto held = StoreLock::Acquire(created, StoreLock::Mode::kExclusive);
    ASSERT_TRUE(held.ok()) << held.error().message();
    ASSERT_TRUE(created.Save(records::NewProjectStore(".")).ok());
  }
  EXPECT_TRUE(fs::exists(dir.file("created.bin.lock")));

  dir.write("old.bin.lock", "");
  const Manager old = managerFor(dir.file("old.bin"));
  ASSERT_TRUE(StoreLock::Acquire(old, StoreLock::Mode::kExclusive).ok());
  EXPECT_TRUE(fs::exists(dir.file("old.bin.lock")));

  // Removed, the lock file is made anew by the next holder.
  auto again = StoreLock::Acquire(missing, StoreLock::Mode::kExclusive);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_TRUE(fs::exists(dir.file("missing.bin.lock")));
}

} // namespace
} // namespace kestrum::store

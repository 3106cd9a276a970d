// The store Manager on a real file system: path checks, atomic replacement, and the exact
// error texts of NewManager, Save and Load.
#include "store/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace kestrum::store {
namespace {

namespace fs = std::filesystem;
using ::kestrum::testing::readFile;
using ::kestrum::testing::ScopedTempDir;

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(NewManager, BareFileNameProbesTheWorkingDirectory) {
  ScopedTempDir dir;
  dir.write(".write_test_", "left over from an earlier probe");
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto m = Manager::NewManager("kestrum.bin");
  fs::current_path(old);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->FilePath(), "kestrum.bin");
  EXPECT_FALSE(fs::exists(dir.path() / ".write_test_"));
  EXPECT_FALSE(fs::exists(dir.path() / "kestrum.bin"));
}

TEST(NewManager, KeepsThePathAsGiven) {
  ScopedTempDir dir;
  std::string path = dir.path().string() + "//./sub/../kestrum.bin";
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->FilePath(), path);
}

TEST(NewManager, RejectsUnusableDirectories) {
  ScopedTempDir dir;
  std::string file = dir.write("plain", "x");
  std::string missing = dir.file("missing/sub");
  struct Case {
    std::string path, error;
  };
  const Case cases[] = {
      {missing + "/kestrum.bin", "store path '" + missing +
                                     "': parent directory does not exist: stat " + missing +
                                     ": no such file or directory"},
      {file + "/kestrum.bin", "store path '" + file + "': parent is not a directory"},
      {file + "/deeper/kestrum.bin", "store path '" + file +
                                         "/deeper': parent directory does not exist: stat " + file +
                                         "/deeper: not a directory"},
  };
  for (const Case& c : cases) {
    auto m = Manager::NewManager(c.path);
    ASSERT_FALSE(m.ok()) << c.path;
    EXPECT_EQ(m.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(missing));
}

// Runs `check` where permission bits are enforced: as root (which ignores them), in a child
// process that has given up root and owns `dir`. `check` returns "" or what went wrong.
void withoutRoot(const fs::path& dir, const std::function<std::string()>& check) {
  if (geteuid() != 0) {
    std::string problem = check();
    EXPECT_EQ(problem, "");
    return;
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chmod(dir.parent_path().c_str(), 0755), 0); // the test's own temporary directory
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(77);
    std::string problem = check();
    if (!problem.empty()) fprintf(stderr, "%s\n", problem.c_str());
    _exit(problem.empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

TEST(NewManager, ReadOnlyDirectoryIsNotWritable) {
  ScopedTempDir dir;
  fs::path sub = dir.path() / "ro";
  fs::create_directory(sub);
  withoutRoot(sub, [&]() -> std::string {
    chmod(sub.c_str(), 0555);
    auto m = Manager::NewManager((sub / "kestrum.bin").string());
    chmod(sub.c_str(), 0755);
    if (m.ok()) return "NewManager succeeded in a read-only directory";
    std::string want = "store path '" + sub.string() + "': directory is not writable: open " +
                       (sub / ".write_test_").string() + ": permission denied";
    if (m.error().message() != want) return "got: " + m.error().message() + "\nwant: " + want;
    return "";
  });
}

ProjectStore storeWithRoot(const std::string& root) {
  ProjectStore s = NewProjectStore(root);
  auto e = std::make_shared<EntityData>();
  e->ID = 1;
  e->Name = "f";
  e->Body = "int f() { return 1; }";
  (*s.Entities)[1] = e;
  return s;
}

TEST(Save, ReplacesTheFileAndLeavesNoTemporary) {
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  dir.write("kestrum.bin.tmp", "stale temporary of a crashed save");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->Save(storeWithRoot("first")).ok());
  ASSERT_TRUE(m->Save(storeWithRoot("second")).ok());
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  auto back = m->Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ProjectRoot, "second");
  EXPECT_EQ(back->Entities->at(1)->Body, "int f() { return 1; }");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST(Save, EncodingFailureKeepsTheOldFile) {
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m->Save(storeWithRoot("old")).ok());
  std::string before = readFile(path);
  ProjectStore bad = storeWithRoot("new");
  (*bad.Entities)[2] = nullptr;
  Status st = m->Save(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to encode store: gob: nil element in table Entities");
  EXPECT_EQ(readFile(path), before);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(Save, DirectoryThatBecameReadOnlyKeepsTheOldFile) {
  ScopedTempDir dir;
  fs::path sub = dir.path() / "store";
  fs::create_directory(sub);
  std::string path = (sub / "kestrum.bin").string();
  withoutRoot(sub, [&]() -> std::string {
    auto m = Manager::NewManager(path);
    if (!m.ok()) return "NewManager: " + m.error().message();
    if (!m->Save(storeWithRoot("old")).ok()) return "first save failed";
    std::string before = readFile(path);
    chmod(sub.c_str(), 0555);
    Status st = m->Save(storeWithRoot("new"));
    chmod(sub.c_str(), 0755);
    if (st.ok()) return "save into a read-only directory succeeded";
    std::string want = "failed to create store file: open " + path + ".tmp: permission denied";
    if (st.error().message() != want) return "got: " + st.error().message() + "\nwant: " + want;
    if (readFile(path) != before) return "old store file changed";
    if (fs::exists(path + ".tmp")) return "temporary file left behind";
    return "";
  });
}

TEST(Load, BadFilesGiveTheDocumentedErrors) {
  ScopedTempDir dir;
  std::string good = dir.file("good.bin");
  ASSERT_TRUE(Manager::NewManager(good)->Save(storeWithRoot("r")).ok());
  std::string bytes = readFile(good);
  struct Case {
    std::string name, content, error;
  };
  const Case cases[] = {
      {"empty", "", "failed to decode store: EOF"},
      {"truncated", bytes.substr(0, bytes.size() / 2), "failed to decode store: unexpected EOF"},
      {"garbage", "this is not a gob stream at all", "failed to decode store: "},
      {"huge count",
       std::string("\x7f\xff\x81\x03\x01\x02\xf8\x7f\xff\xff\xff\xff\xff\xff\xff", 15),
       "failed to decode store: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write(c.name + ".bin", c.content);
    auto s = Manager::NewManager(path)->Load();
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(startsWith(s.error().message(), c.error)) << s.error().message();
  }
  std::string missing = dir.file("missing.bin");
  auto s = Manager::NewManager(missing)->Load();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "failed to open store file: open " + missing + ": no such file or directory");
}

TEST(Load, IgnoresDataAfterTheFirstValue) {
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m->Save(storeWithRoot("r")).ok());
  std::string bytes = readFile(path);
  dir.write("kestrum.bin", bytes + bytes + "trailing junk");
  auto s = m->Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->ProjectRoot, "r");
}

TEST(Load, LargeStoreReadsBackWhole) {
  // Large enough that the loader hands back consumed pages of the mapped file midway.
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  ProjectStore s = NewProjectStore("big");
  for (int64_t id = 0; id < 6; ++id) {
    auto e = std::make_shared<EntityData>();
    e->ID = id;
    e->Body = std::string(6 << 20, static_cast<char>('a' + id));
    (*s.Entities)[id] = e;
  }
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m->Save(s).ok());
  auto back = m->Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->Entities->size(), 6u);
  for (int64_t id = 0; id < 6; ++id)
    EXPECT_TRUE(*back->Entities->at(id) == *s.Entities->at(id));
}

} // namespace
} // namespace kestrum::store

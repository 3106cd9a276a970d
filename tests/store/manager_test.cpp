// The store Manager on a real file system: path checks, atomic replacement, and the exact
// error texts of NewManager, Save and Load.
#include "store/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestrum::store {
namespace {

namespace fs = std::filesystem;
using ::kestrum::testing::readFile;
using ::kestrum::testing::ScopedTempDir;

// rfind with a start position of 0 can only match at index 0, so this tests for a prefix without
// scanning the rest of s. An empty prefix always matches.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const fs::path& dir) {
  // The list holds the entries' own names, so a symlink is listed under its link name and its
  // target is not looked at.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Sorting removes any dependence on directory iteration order, so tests can compare against a
  // fixed vector literal.
  std::sort(names.begin(), names.end());
  return names;
}

// Whether `message` is `before`, six characters of a unique name, then `after`.
bool matchesUniqueName(const std::string& message, const std::string& before,
                       const std::string& after) {
  // Only the length of the middle part is checked, not its characters. Example: before "ab" and
  // after "cd" need a 10-character message, so "abQ1w2e3cd" matches.
  return message.size() == before.size() + 6 + after.size() && startsWith(message, before) &&
         message.compare(before.size() + 6, after.size(), after) == 0;
}

// The test expects both name accessors to keep the bare name, and the probe to leave nothing of
// its own behind.
TEST(NewManager, BareFileNameProbesTheWorkingDirectory) {
  ScopedTempDir dir;
  // Whatever sits under the old fixed probe name, here a link planted to someone's file, is
  // neither followed nor removed: the probe has a name of its own.
  dir.write("victim", "someone's data");
  // The link is never resolved by the test. The final checks need victim's content and the link to
  // be exactly as planted.
  fs::create_symlink("victim", dir.path() / ".write_test_");
  fs::path old = fs::current_path();
  // The working directory is switched so the bare name resolves inside the temporary directory. It
  // is restored before any ASSERT, because an early return would otherwise leave the process
  // inside a directory that ScopedTempDir deletes.
  fs::current_path(dir.path());
  auto m = Manager::NewManager("kestrum.bin");
  fs::current_path(old);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->FilePath(), "kestrum.bin");
  EXPECT_EQ(m->TargetPath(), "kestrum.bin");
  EXPECT_EQ(readFile(dir.path() / "victim"), "someone's data");
  // Exactly two names remain, so a probe file left under another name would fail here.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{".write_test_", "victim"}));
}

TEST(NewManager, AnEmptyPathIsRefusedAndNothingIsMade) {
  ScopedTempDir dir;
  const fs::path cwd = fs::current_path();
  // The same switch-and-restore order as above, for the same reason.
  fs::current_path(dir.path());
  auto m = Manager::NewManager("");
  fs::current_path(cwd);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "store path is empty");
  // An empty directory shows the refusal comes before any probe file is created.
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(NewManager, KeepsThePathAsGiven) {
  ScopedTempDir dir;
  // The text has a doubled slash, a "." and "sub/.." where sub does not exist. The test still
  // expects success and the text back unchanged.
  std::string path = dir.path().string() + "//./sub/../kestrum.bin";
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->FilePath(), path);
}

TEST(NewManager, RejectsUnusableDirectories) {
  ScopedTempDir dir;
  std::string file = dir.write("plain", "x");
  // The missing directory is never created. The last check confirms that NewManager did not create
  // it either.
  std::string missing = dir.file("missing/sub");
  struct Case {
    std::string path, error;
  };
  // The three cases are: an absent parent, a parent that is a regular file, and a path that runs
  // through a file, where stat reports "not a directory". The expected texts embed the failing
  // stat call.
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
    // c.path is streamed with the failure so the case that wrongly succeeded can be identified.
    // The ASSERT stops the whole test at that case.
    ASSERT_FALSE(m.ok()) << c.path;
    EXPECT_EQ(m.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(missing));
}

// A named pipe would stall the first read, a directory would pass for an empty store: both,
// and links to them, are refused before anything is created beside them.
TEST(NewManager, RejectsStorePathsThatAreNotRegularFiles) {
  ScopedTempDir dir;
  // This is an ASSERT because every later case depends on the fifo existing.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink("fifo", dir.path() / "to-fifo");
  fs::create_symlink("folder", dir.path() / "to-folder");
  // The snapshot taken here is compared after the loop, proving no probe or temporary file was
  // made beside the rejected paths.
  const std::vector<std::string> before = namesIn(dir.path());
  // The two links are included so the check is applied to what a link leads to, not to the link
  // entry itself.
  for (const char* name : {"fifo", "folder", "to-fifo", "to-folder"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    auto m = Manager::NewManager(path);
    ASSERT_FALSE(m.ok());
    // The message quotes the path as given, so for a link it names the link, not its target.
    EXPECT_EQ(m.error().message(), "store path '" + path + "': not a regular file");
  }
  EXPECT_EQ(namesIn(dir.path()), before);
}

// A link the user made to the store keeps working: the store is read and replaced where the
// link leads, through chains, relative texts and linked directories, even before it exists.
TEST(NewManager, AStorePathThatIsALinkIsWrittenAtItsTarget) {
  ScopedTempDir dir;
  fs::create_directories(dir.path() / "data/real");
  fs::create_directory(dir.path() / "work");
  // A directory link work/linked points to data/real. Only the last case goes through it.
  fs::create_directory_symlink("../data/real", dir.path() / "work/linked");
  struct Case {
    std::string link, linkText, target;
  };
  // Each case gives the link name relative to dir, the text stored in the link, and where the
  // saved file must land.
  const Case cases[] = {
      {"plain.bin", "data/real/a.bin", "data/real/a.bin"},
      {"chain.bin", "plain.bin", "data/real/a.bin"},
      {"absolute.bin", dir.file("data/real/b.bin"), "data/real/b.bin"},
      // "linked/../c.bin" is data/c.bin for the kernel, though "c.bin" lexically.
      {"work/through.bin", "linked/../c.bin", "data/c.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Links are made inside the loop, and chain.bin points at plain.bin from the first case, so
    // the case order matters.
    fs::create_symlink(c.linkText, dir.path() / c.link);
    auto m = Manager::NewManager(dir.file(c.link));
    ASSERT_TRUE(m.ok()) << m.error().message();
    // Each store's root is the link name, so loading from the target shows which save landed
    // there.
    ASSERT_TRUE(m->Save(records::NewProjectStore(c.link)).ok());
    ASSERT_TRUE(m->Save(records::NewProjectStore(c.link)).ok()); // the second one replaces a file
    // The link must still be a link after two saves, so the replacement happened at the target and
    // not over the link.
    EXPECT_TRUE(fs::is_symlink(dir.path() / c.link));
    // symlink_status is used so that a link sitting at the target location would not count as
    // success.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / c.target)));
    // A second manager opened directly at the target must read the same store that was written
    // through the link.
    auto back = Manager::NewManager(dir.file(c.target))->Load();
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->ProjectRoot, c.link);
    auto viaLink = m->Load();
    ASSERT_TRUE(viaLink.ok()) << viaLink.error().message();
    EXPECT_EQ(viaLink->ProjectRoot, c.link);
  }
}

// Runs `check` where permission bits are enforced: as root (which ignores them), in a child
// process that has given up root and owns `dir`. `check` returns "" or what went wrong.
void withoutRoot(const fs::path& dir, const std::function<std::string()>& check) {
  // Without root, permission bits are already enforced, so check runs in this process.
  if (geteuid() != 0) {
    std::string problem = check();
    EXPECT_EQ(problem, "");
    return;
  }
  // kNobody is used as both the uid and the gid the child switches to.
  constexpr uid_t kNobody = 65534;
  // The parent directory is opened to others so the unprivileged child can reach dir through it.
  ASSERT_EQ(chmod(dir.parent_path().c_str(), 0755), 0); // the test's own temporary directory
  // The child owns dir, so it can change dir's mode itself during check.
  ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
  // Forking confines the privilege drop to the child, and the parent keeps root for cleanup.
  // Results come back only through the exit status and stderr, not through gtest assertions.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is dropped first because after setuid the process could no longer change it. Exit
    // code 77 signals that privileges could not be dropped.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(77);
    std::string problem = check();
    if (!problem.empty()) fprintf(stderr, "%s\n", problem.c_str());
    _exit(problem.empty() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 77 from the child turns into a skip rather than a failure.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop root privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

TEST(NewManager, ReadOnlyDirectoryIsNotWritable) {
  ScopedTempDir dir;
  fs::path sub = dir.path() / "ro";
  fs::create_directory(sub);
  withoutRoot(sub, [&]() -> std::string {
    // The mode is restored before the result is examined, so an early return still leaves the
    // directory removable.
    chmod(sub.c_str(), 0555);
    auto m = Manager::NewManager((sub / "kestrum.bin").string());
    chmod(sub.c_str(), 0755);
    if (m.ok()) return "NewManager succeeded in a read-only directory";
    // The probe file is opened under a name made of ".write_test_" and six unique characters.
    // matchesUniqueName accepts any six characters there.
    std::string want = "store path '" + sub.string() + "': directory is not writable: open " +
                       (sub / ".write_test_").string();
    if (!matchesUniqueName(m.error().message(), want, ": permission denied"))
      return "got: " + m.error().message() + "\nwant: " + want + "XXXXXX: permission denied";
    return "";
  });
}

// This builds a store with one entity under key 1, whose Body the save tests read back after
// loading.
records::ProjectStore storeWithRoot(const std::string& root) {
  records::ProjectStore s = records::NewProjectStore(root);
  auto e = std::make_shared<records::EntityData>();
  e->ID = 1;
  e->Name = "f";
  e->Body = "int f() { return 1; }";
  (*s.Entities)[1] = e;
  return s;
}

TEST(Save, ReplacesTheFileAndLeavesNoTemporary) {
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->Save(storeWithRoot("first")).ok());
  ASSERT_TRUE(m->Save(storeWithRoot("second")).ok());
  // Only the store remains, so the temporary file used by each save is gone after both saves.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kestrum.bin"});
  auto back = m->Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ProjectRoot, "second");
  EXPECT_EQ(back->Entities->at(1)->Body, "int f() { return 1; }");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and restored at once. Example: a
  // mask of 022 expects 0644.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A store made private stays private: the file that replaces it takes its permission bits,
// at the end of a link too, whatever the umask.
TEST(Save, KeepsThePermissionBitsOfTheFileItReplaces) {
  ScopedTempDir dir;
  fs::create_symlink("real.bin", dir.path() / "link.bin");
  for (const char* name : {"kestrum.bin", "link.bin"}) {
    SCOPED_TRACE(name);
    auto m = Manager::NewManager(dir.file(name));
    ASSERT_TRUE(m.ok());
    // A umask of 0 makes a fresh file exactly 0666, so any other bits seen after the later saves
    // can only have been copied from the replaced file.
    const mode_t mask = umask(0);
    ASSERT_TRUE(m->Save(storeWithRoot("first")).ok());
    EXPECT_EQ(fs::status(m->TargetPath()).permissions(), fs::perms(0666));
    // A mode of 0444 still allows replacement, because a rename needs write permission on the
    // directory, not on the file.
    for (const fs::perms perms : {fs::perms(0600), fs::perms(0640), fs::perms(0444)}) {
      fs::permissions(m->TargetPath(), perms);
      ASSERT_TRUE(m->Save(storeWithRoot("again")).ok());
      EXPECT_EQ(fs::status(m->TargetPath()).permissions(), perms);
    }
    // The umask is restored at the end of each iteration, before the next name's manager saves.
    umask(mask);
  }
}

TEST(Save, EncodingFailureKeepsTheOldFile) {
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m->Save(storeWithRoot("old")).ok());
  std::string before = readFile(path);
  records::ProjectStore bad = storeWithRoot("new");
  (*bad.Entities)[2] = nullptr;
  Status st = m->Save(bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "failed to encode store: gob: nil element in table Entities");
  EXPECT_EQ(readFile(path), before);
  // A failed encode must leave no temporary file beside the store.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kestrum.bin"});
}

TEST(Save, AWrittenSaveHoldsTheStoreAsItWasAndLandsOnlyWhenFinished) {
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m->Save(storeWithRoot("old")).ok());
  records::ProjectStore s = storeWithRoot("written");
  // Write returns a pending save that only replaces the store when Finish is called.
  auto pending = m->Write(s);
  ASSERT_TRUE(pending.ok()) << pending.error().message();
  s.ProjectRoot = "changed after the write";
  // Body is changed through the shared entity pointer. The reload still expects the original body,
  // so the written bytes must not depend on s after Write returns.
  s.Entities->at(1)->Body = "changed";
  // Before Finish, Load still sees the old store.
  EXPECT_EQ(m->Load()->ProjectRoot, "old");
  ASSERT_TRUE(pending->Finish().ok());
  auto back = m->Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ProjectRoot, "written");
  EXPECT_EQ(back->Entities->at(1)->Body, "int f() { return 1; }");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kestrum.bin"});
}

TEST(Save, AnUnfinishedSaveLeavesTheOldFileAndNoTemporary) {
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m->Save(storeWithRoot("old")).ok());
  const std::string before = readFile(path);
  {
    auto pending = m->Write(storeWithRoot("dropped"));
    ASSERT_TRUE(pending.ok());
    // While the pending save is alive, the test expects exactly one temporary file beside the
    // store.
    EXPECT_EQ(namesIn(dir.path()).size(), 2u); // the store and the temporary file
  }
  EXPECT_EQ(readFile(path), before);
  // Leaving the scope destroys the unfinished save, and the test expects its temporary file to be
  // removed.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"kestrum.bin"});
}

TEST(Save, DirectoryThatBecameReadOnlyKeepsTheOldFile) {
  ScopedTempDir dir;
  fs::path sub = dir.path() / "store";
  fs::create_directory(sub);
  std::string path = (sub / "kestrum.bin").string();
  // The whole scenario runs in the unprivileged child so the read-only mode actually blocks the
  // save.
  withoutRoot(sub, [&]() -> std::string {
    auto m = Manager::NewManager(path);
    if (!m.ok()) return "NewManager: " + m.error().message();
    if (!m->Save(storeWithRoot("old")).ok()) return "first save failed";
    std::string before = readFile(path);
    // The directory is made read-only only after a successful first save, so the failure comes
    // from creating the temporary file.
    chmod(sub.c_str(), 0555);
    Status st = m->Save(storeWithRoot("new"));
    chmod(sub.c_str(), 0755);
    if (st.ok()) return "save into a read-only directory succeeded";
    // The temporary name is the store path plus ".tmp-" plus six unique characters.
    std::string want = "failed to create store file: open " + path + ".tmp-";
    if (!matchesUniqueName(st.error().message(), want, ": permission denied"))
      return "got: " + st.error().message() + "\nwant: " + want + "XXXXXX: permission denied";
    if (readFile(path) != before) return "old store file changed";
    if (namesIn(sub) != std::vector<std::string>{"kestrum.bin"}) return "temporary file left";
    return "";
  });
}

// Links planted under the names a save or a probe used to write through (a fixed temporary
// name, the probe's name) are left alone with their targets; the store stays a plain file.
TEST(Save, PlantedLinksAreNeverFollowed) {
  ScopedTempDir dir;
  const std::string path = dir.file("kestrum.bin");
  dir.write("victim", "someone's data");
  // "kestrum.bin.tmp-" is the temporary prefix with no suffix, so it is a near miss for the unique
  // name.
  for (const char* name : {"kestrum.bin.tmp", ".write_test_", "kestrum.bin.tmp-"})
    fs::create_symlink("victim", dir.path() / name);
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_TRUE(m->Save(storeWithRoot("first")).ok());
  ASSERT_TRUE(m->Save(storeWithRoot("second")).ok());
  EXPECT_EQ(readFile(dir.path() / "victim"), "someone's data");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_EQ(m->Load()->ProjectRoot, "second");
  // All three links remain, and no extra temporary file appears.
  EXPECT_EQ(namesIn(dir.path()),
            (std::vector<std::string>{".write_test_", "kestrum.bin", "kestrum.bin.tmp",
                                      "kestrum.bin.tmp-", "victim"}));
}

// Every unreadable store moved aside keeps its own copy, never replacing an earlier one.
TEST(MoveAside, KeepsEveryEarlierCopy) {
  ScopedTempDir dir;
  const std::string path = dir.file("s.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m.ok());
  // A ".1" copy is planted before any move, so the numbering has to skip a name that is already
  // taken.
  dir.write("s.bin.unreadable.1", "planted out of order");
  // Traced: the first move takes the bare ".unreadable". The second finds ".1" taken and lands on
  // ".2". The third lands on ".3".
  const std::vector<std::pair<std::string, std::string>> rounds = {
      {"first", path + ".unreadable"},
      {"second", path + ".unreadable.2"},
      {"third", path + ".unreadable.3"},
  };
  for (const auto& [content, want] : rounds) {
    dir.write("s.bin", content);
    auto to = m->MoveAside();
    ASSERT_TRUE(to.ok()) << to.error().message();
    EXPECT_EQ(*to, want);
  }
  EXPECT_EQ(readFile(path + ".unreadable"), "first");
  EXPECT_EQ(readFile(path + ".unreadable.1"), "planted out of order");
  EXPECT_EQ(readFile(path + ".unreadable.2"), "second");
  EXPECT_EQ(readFile(path + ".unreadable.3"), "third");
  // Nothing to move: no error, no name.
  auto none = m->MoveAside();
  // After the third move s.bin no longer exists, so MoveAside succeeds and returns an empty name.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST(RemoveStaleTemporaries, RemovesOnlyTheNamesSavesAndProbesMake) {
  ScopedTempDir dir;
  auto m = Manager::NewManager(dir.file("s.bin"));
  ASSERT_TRUE(m.ok());
  // Only the prefix plus exactly six characters counts as a stale name. A bare ".tmp", two or
  // seven characters, or another store's prefix are all kept, and the expected list confirms this.
  for (const char* name : {"s.bin.tmp-abc123", ".write_test_Zz09xy", "s.bin.tmp", "s.bin.tmp-ab",
                           "s.bin.tmp-abc1234", "t.bin.tmp-abc123", "s.bin"})
    dir.write(name, "x");
  m->RemoveStaleTemporaries();
  EXPECT_EQ(namesIn(dir.path()),
            (std::vector<std::string>{"s.bin", "s.bin.tmp", "s.bin.tmp-ab", "s.bin.tmp-abc1234",
                                      "t.bin.tmp-abc123"}));
}

TEST(Load, BadFilesGiveTheDocumentedErrors) {
  ScopedTempDir dir;
  std::string good = dir.file("good.bin");
  // The good file comes from a real Save, so its first half is a genuine truncated stream.
  ASSERT_TRUE(Manager::NewManager(good)->Save(storeWithRoot("r")).ok());
  std::string bytes = readFile(good);
  struct Case {
    std::string name, content, error;
  };
  // The garbage case and the huge-count case pin only the common prefix of the message. The text
  // after the prefix is not checked.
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
    // A prefix comparison lets the exact cases and the prefix-only cases share one check.
    EXPECT_TRUE(startsWith(s.error().message(), c.error)) << s.error().message();
  }
  std::string missing = dir.file("missing.bin");
  auto s = Manager::NewManager(missing)->Load();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "failed to open store file: open " + missing + ": no such file or directory");
}

// A named pipe put in the store's place after start-up fails the load at once.
TEST(Load, APipeInTheStoresPlaceIsAnErrorNotAHang) {
  ScopedTempDir dir;
  const std::string path = dir.file("s.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m.ok());
  // The fifo replaces the path after NewManager has accepted it, so only Load can catch it.
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  auto s = m->Load();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "failed to decode store: " + path + ": not a regular file");
}

TEST(Load, IgnoresDataAfterTheFirstValue) {
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  auto m = Manager::NewManager(path);
  ASSERT_TRUE(m->Save(storeWithRoot("r")).ok());
  std::string bytes = readFile(path);
  // The file holds two full copies of the encoded store followed by junk, and only the first value
  // must be read.
  dir.write("kestrum.bin", bytes + bytes + "trailing junk");
  auto s = m->Load();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->ProjectRoot, "r");
}

TEST(Load, LargeStoreReadsBackWhole) {
  // Large enough that the loader hands back consumed pages of the file's copy midway.
  ScopedTempDir dir;
  std::string path = dir.file("kestrum.bin");
  records::ProjectStore s = records::NewProjectStore("big");
  for (int64_t id = 0; id < 6; ++id) {
    auto e = std::make_shared<records::EntityData>();
    e->ID = id;
    // Each body is 6 << 20 bytes, which is 6 MiB. Six entities give about 36 MiB of bodies.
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

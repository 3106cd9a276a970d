// Exports that never damage the store or an earlier archive, and that run side by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ScopedTempDir;

ProcessResult kestrum(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{testing::kestrumBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.workingDir = cwd;
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  return testing::runProcess(argv, options);
}

// An analysed store of a one-file Go tree whose function is called `function`.
std::string makeStore(const ScopedTempDir& dir, const std::string& name,
                      const std::string& function) {
  dir.write(name + "_src/" + name + ".go", "package p\n\nfunc " + function + "() {}\n");
  const ProcessResult r =
      kestrum({"-ao", "-r", name + "_src", "-db", name + ".bin"}, dir.path().string());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return name + ".bin";
}

std::vector<std::string> zipNames(const std::string& zip) {
  const ProcessResult r = testing::runProcess({"unzip", "-Z1", zip});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  std::vector<std::string> names;
  std::stringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    names.push_back(line);
  return names;
}

bool anyContains(const std::vector<std::string>& names, const std::string& part) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

struct SelfCase {
  std::string label;
  std::function<std::string(const ScopedTempDir&)> exportPath; // given the store "s.bin"
};

class ExportToTheStore : public ::testing::TestWithParam<SelfCase> {};

TEST_P(ExportToTheStore, IsRefusedAndLeavesTheStoreAlone) {
  ScopedTempDir dir;
  makeStore(dir, "s", "Alpha");
  const std::string before = testing::readFile(dir.path() / "s.bin");
  const ProcessResult r =
      kestrum({"-e", GetParam().exportPath(dir), "-db", "s.bin"}, dir.path().string());
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("msg=\"Obsidian export failed\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("it is the store file s.bin"), std::string::npos) << r.err;
  EXPECT_EQ(testing::readFile(dir.path() / "s.bin"), before);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("obsidian_vault_export_tmp"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ExportToTheStore,
    ::testing::Values(
        SelfCase{"SamePath", [](const ScopedTempDir&) { return std::string("s.bin"); }},
        SelfCase{"OtherSpelling",
                 [](const ScopedTempDir& d) {
                   fs::create_directory(d.path() / "sub");
                   return std::string("./sub/../s.bin");
                 }},
        SelfCase{"AbsolutePath", [](const ScopedTempDir& d) { return d.file("s.bin"); }},
        SelfCase{"LinkToTheStore",
                 [](const ScopedTempDir& d) {
                   fs::create_symlink("s.bin", d.path() / "link.zip");
                   return std::string("link.zip");
                 }},
        SelfCase{"HardLinkToTheStore",
                 [](const ScopedTempDir& d) {
                   fs::create_hard_link(d.path() / "s.bin", d.path() / "hard.zip");
                   return std::string("hard.zip");
                 }}),
    [](const auto& info) { return info.param.label; });

// An export that fails while writing the archive (a file-size limit below the archive's size)
// keeps the earlier archive byte for byte and leaves no temporary file.
TEST(AtomicExport, AFailedExportLeavesTheEarlierArchiveAsItWas) {
  const std::string prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << prlimit << " is not installed";
  ScopedTempDir dir;
  std::string many;
  for (int i = 0; i < 200; ++i)
    many += "func F" + std::to_string(i) + "() {}\n";
  dir.write("src/many.go", "package p\n\n" + many);
  ASSERT_EQ(kestrum({"-ao", "-r", "src", "-db", "s.bin"}, dir.path().string()).exitStatus, 0);
  ASSERT_EQ(kestrum({"-e", "v.zip", "-db", "s.bin"}, dir.path().string()).exitStatus, 0);
  const std::string before = testing::readFile(dir.path() / "v.zip");
  ProcessOptions options;
  options.workingDir = dir.path().string();
  const ProcessResult r =
      testing::runProcess({prlimit, "--fsize=" + std::to_string(before.size() - 1),
                           testing::kestrumBinary(), "-e", "v.zip", "-db", "s.bin"},
                          options);
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("msg=\"Obsidian ZIP failed\""), std::string::npos) << r.err;
  EXPECT_EQ(testing::readFile(dir.path() / "v.zip"), before);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// Killed at any moment, an export leaves either the earlier archive or the new one, whole.
TEST(AtomicExport, AKilledExportNeverLeavesABrokenArchive) {
  ScopedTempDir dir;
  makeStore(dir, "s", "Alpha");
  ASSERT_EQ(kestrum({"-e", "v.zip", "-db", "s.bin"}, dir.path().string()).exitStatus, 0);
  for (int delayMs : {0, 5, 20, 50, 100}) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(127);
      const std::string bin = testing::kestrumBinary();
      execl(bin.c_str(), bin.c_str(), "-e", "v.zip", "-db", "s.bin", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const ProcessResult t = testing::runProcess({"unzip", "-tq", dir.file("v.zip")});
    EXPECT_EQ(t.exitStatus, 0) << "after " << delayMs << " ms: " << t.out << t.err;
  }
}

// Two exports in one working directory, of two stores, at the same time: each archive holds
// the pages of its own store only.
TEST(ConcurrentExports, EachArchiveHoldsItsOwnStore) {
  ScopedTempDir dir;
  makeStore(dir, "a", "Alpha");
  makeStore(dir, "b", "Beta");
  for (int round = 0; round < 4; ++round) {
    ProcessResult ra;
    ProcessResult rb;
    std::thread ta([&] { ra = kestrum({"-e", "a.zip", "-db", "a.bin"}, dir.path().string()); });
    std::thread tb([&] { rb = kestrum({"-e", "b.zip", "-db", "b.bin"}, dir.path().string()); });
    ta.join();
    tb.join();
    ASSERT_EQ(ra.exitStatus, 0) << ra.err;
    ASSERT_EQ(rb.exitStatus, 0) << rb.err;
    const std::vector<std::string> a = zipNames(dir.file("a.zip"));
    const std::vector<std::string> b = zipNames(dir.file("b.zip"));
    EXPECT_TRUE(anyContains(a, "Alpha.md") && !anyContains(a, "Beta.md")) << round;
    EXPECT_TRUE(anyContains(b, "Beta.md") && !anyContains(b, "Alpha.md")) << round;
  }
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("obsidian_vault_export_tmp"), std::string::npos)
        << e.path();
  }
}

// The same store exported twice, a second apart, gives the same bytes: every entry carries the
// store file's time, not the moment of the export.
TEST(DeterministicExport, SameStoreGivesTheSameArchive) {
  ScopedTempDir dir;
  makeStore(dir, "s", "Alpha");
  ASSERT_EQ(kestrum({"-e", "one.zip", "-db", "s.bin"}, dir.path().string()).exitStatus, 0);
  // Page files get a newer time than in the first export.
  const auto before = fs::last_write_time(dir.path() / "one.zip");
  while (fs::file_time_type::clock::now() < before + std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(kestrum({"-e", "two.zip", "-db", "s.bin"}, dir.path().string()).exitStatus, 0);
  EXPECT_EQ(testing::readFile(dir.path() / "one.zip"), testing::readFile(dir.path() / "two.zip"));
}

} // namespace
} // namespace kestrum

namespace kestrum {
namespace {

const char* const kPythonCheck = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    print(len(z.infolist()))
)";

// Entries that Python's zipfile reads back whole; -1 when it cannot.
int zipEntries(const std::string& zip) {
  const ProcessResult r = testing::runProcess({"python3", "-c", kPythonCheck, zip});
  return r.exitStatus == 0 ? std::stoi(r.out) : -1;
}

std::vector<std::string> leftovers(const ScopedTempDir& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename();
    if (name.starts_with("obsidian_vault_export_tmp") || name.find(".tmp-") != std::string::npos)
      found.push_back(name);
  }
  return found;
}

// A file that a running export holds: locked from another process, as an export locks its own.
class HeldByAnotherExport {
public:
  explicit HeldByAnotherExport(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldByAnotherExport() { close(fd_); }

private:
  int fd_;
};

// What killed exports left (a partly written archive beside the target, a scratch vault of an
// earlier version) goes with the next export; what a running export holds stays.
TEST(ExportLeftovers, AreClearedByTheNextExportUnlessStillHeld) {
  ScopedTempDir dir;
  makeStore(dir, "s", "Alpha");
  dir.write(".v.zip.tmp-0123456789abcdef", std::string(1 << 20, 'z'));
  dir.write("obsidian_vault_export_tmp.Ab12Cd/Entities/s_src/s.go/Alpha.md", "old page");
  dir.write(".v.zip.tmp-00000000000000ff", "being written");
  const HeldByAnotherExport running(dir.file(".v.zip.tmp-00000000000000ff"));
  const ProcessResult r = kestrum({"-e", "v.zip", "-db", "s.bin"}, dir.path().string());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{".v.zip.tmp-00000000000000ff"});
  EXPECT_EQ(testing::readFile(dir.path() / ".v.zip.tmp-00000000000000ff"), "being written");
  EXPECT_GT(zipEntries(dir.file("v.zip")), 0);
}

// An export stopped by SIGTERM or killed by SIGKILL at any moment leaves no scratch vault; the
// archive is the earlier one or the new one, whole; and once the next export is done nothing
// of the stopped ones remains.
TEST(ExportLeftovers, NoneAfterAnExportIsStoppedOrKilled) {
  ScopedTempDir dir;
  std::string many;
  for (int i = 0; i < 1500; ++i)
    many += "func F" + std::to_string(i) + "() { F" + std::to_string(i + 1) + "() }\n";
  dir.write("src/many.go", "package p\n\n" + many);
  ASSERT_EQ(kestrum({"-ao", "-r", "src", "-db", "s.bin"}, dir.path().string()).exitStatus, 0);
  ASSERT_EQ(kestrum({"-e", "v.zip", "-db", "s.bin"}, dir.path().string()).exitStatus, 0);
  const int entries = zipEntries(dir.file("v.zip"));
  ASSERT_GT(entries, 1500);
  for (const int sig : {SIGTERM, SIGKILL}) {
    for (const int delayMs : {0, 50, 200, 400, 800, 1600}) {
      SCOPED_TRACE(std::string(sig == SIGTERM ? "SIGTERM" : "SIGKILL") + " after " +
                   std::to_string(delayMs) + " ms");
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        const std::string bin = testing::kestrumBinary();
        execl(bin.c_str(), bin.c_str(), "-e", "v.zip", "-db", "s.bin", "-l", "none",
              static_cast<char*>(nullptr));
        _exit(127);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      kill(pid, sig);
      int status = 0;
      waitpid(pid, &status, 0);
      for (const std::string& name : leftovers(dir))
        EXPECT_FALSE(name.starts_with("obsidian_vault_export_tmp")) << name;
      EXPECT_EQ(zipEntries(dir.file("v.zip")), entries);
    }
  }
  ASSERT_EQ(kestrum({"-e", "v.zip", "-db", "s.bin"}, dir.path().string()).exitStatus, 0);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

struct TargetCase {
  std::string label;
  std::function<void(const ScopedTempDir&)> plant; // puts something at "v.zip"
  std::string kind;
  std::function<void(const ScopedTempDir&)> check; // it is still there, unchanged
};

class ExportTarget : public ::testing::TestWithParam<TargetCase> {};

// A device, a pipe, a directory or a link at the export path was replaced by the archive (a
// device node turned into a ZIP file); it is refused with status 1 before anything is written.
TEST_P(ExportTarget, ThatIsNotARegularFileIsRefused) {
  ScopedTempDir dir;
  makeStore(dir, "s", "Alpha");
  GetParam().plant(dir);
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(dir.path()))
    before.push_back(e.path().filename());
  const ProcessResult r = kestrum({"-e", "v.zip", "-db", "s.bin"}, dir.path().string());
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_NE(r.err.find("level=ERROR msg=\"Obsidian export failed\" error=\"refusing to export to "
                       "v.zip: it is " +
                       GetParam().kind + ", not a regular file\""),
            std::string::npos)
      << r.err;
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(dir.path()))
    after.push_back(e.path().filename());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  GetParam().check(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExportTarget,
    ::testing::Values(
        TargetCase{
            "Fifo",
            [](const ScopedTempDir& d) { ASSERT_EQ(mkfifo(d.file("v.zip").c_str(), 0644), 0); },
            "a named pipe",
            [](const ScopedTempDir& d) {
              EXPECT_EQ(fs::status(d.file("v.zip")).type(), fs::file_type::fifo);
            }},
        TargetCase{"LinkToAFile",
                   [](const ScopedTempDir& d) {
                     d.write("notes.txt", "notes");
                     fs::create_symlink("notes.txt", d.path() / "v.zip");
                   },
                   "a symbolic link",
                   [](const ScopedTempDir& d) {
                     EXPECT_TRUE(fs::is_symlink(d.path() / "v.zip"));
                     EXPECT_EQ(testing::readFile(d.path() / "notes.txt"), "notes");
                   }},
        TargetCase{"Directory", [](const ScopedTempDir& d) { d.write("v.zip/keep.txt", "keep"); },
                   "a directory",
                   [](const ScopedTempDir& d) {
                     EXPECT_EQ(testing::readFile(d.path() / "v.zip/keep.txt"), "keep");
                   }},
        // Like /dev/stdout; the device itself is never touched, the link is refused first.
        TargetCase{
            "LinkToADevice",
            [](const ScopedTempDir& d) { fs::create_symlink("/dev/null", d.path() / "v.zip"); },
            "a symbolic link",
            [](const ScopedTempDir& d) {
              EXPECT_EQ(fs::read_symlink(d.path() / "v.zip"), "/dev/null");
            }}),
    [](const auto& info) { return info.param.label; });

// A store or an archive made private stays private when a run or an export replaces it,
// whatever the umask; new files keep the creation bits.
TEST(ReplacedFiles, KeepTheirPermissionBits) {
  ScopedTempDir dir;
  makeStore(dir, "s", "Alpha");
  ASSERT_EQ(kestrum({"-e", "v.zip", "-db", "s.bin"}, dir.path().string()).exitStatus, 0);
  const mode_t old = umask(0);
  fs::permissions(dir.path() / "s.bin", fs::perms(0600));
  fs::permissions(dir.path() / "v.zip", fs::perms(0640));
  const ProcessResult run = kestrum({"-ao", "-r", "s_src", "-db", "s.bin"}, dir.path().string());
  const ProcessResult exported = kestrum({"-e", "v.zip", "-db", "s.bin"}, dir.path().string());
  const ProcessResult fresh = kestrum({"-e", "new.zip", "-db", "s.bin"}, dir.path().string());
  umask(old);
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  ASSERT_EQ(exported.exitStatus, 0) << exported.err;
  ASSERT_EQ(fresh.exitStatus, 0) << fresh.err;
  EXPECT_EQ(fs::status(dir.path() / "s.bin").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir.path() / "v.zip").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(dir.path() / "new.zip").permissions(), fs::perms(0666));
}

} // namespace
} // namespace kestrum

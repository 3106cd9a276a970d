// Analysis runs of the built program over source trees that fight back: files it may not read,
// a FIFO and a socket named like source files, a name with a line break, and files that are
// rewritten, cut short or removed while the scan runs. Each run must finish in bounded time,
// report what it skipped, and leave a store that loads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "hostile_support.h"

namespace kestrum {
namespace {

using testing::has;
using testing::ProcessResult;
using testing::ScopedTempDir;

namespace fs = std::filesystem;

// A Unix-domain socket bound at `path`; the socket file stays after the descriptor is closed.
void bindSocket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  ::close(fd);
}

// Every record of the log on its own line: a path with a line break must not split one.
void expectWholeLogLines(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.rfind("==", 0) == 0) continue; // sanitizer banners
    EXPECT_EQ(line.rfind("time=", 0), 0u) << "a log line that is not a record: " << line;
  }
}

TEST(HostileTree, SpecialFilesAndOddNamesAreReportedAndSkippedWithoutBlocking) {
  if (std::string why = testing::unprivilegedUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScopedTempDir dir;
  const fs::path root = dir.path() / "tree";
  dir.write("tree/good.go", "package good\n\nfunc Good() int { return 1 }\n");
  dir.write("tree/locked.c", "int locked(void) { return 2; }\n");
  dir.write("tree/two\nlines.c", "int twoLines(void) { return 3; }\n");
  ASSERT_EQ(::mkfifo((root / "x.c").c_str(), 0644), 0);
  bindSocket(root / "y.go");
  fs::create_symlink("x.c", root / "to_fifo.c");
  fs::permissions(root / "locked.c", fs::perms::none);
  fs::permissions(dir.path(), fs::perms::all);

  ProcessResult r = testing::runProcess(
      testing::unprivileged({"-ao", "-l", "debug", "-r", root.string(), "-db", "s.bin", "-w", "2"}),
      testing::runOptions(dir, 60));
  ASSERT_FALSE(r.timedOut) << "the scan blocked: " << r.err.substr(0, 3000);
  ASSERT_EQ(r.exitStatus, 0) << r.err.substr(0, 3000);

  const std::string prefix = "level=ERROR msg=\"Failed to read file\" path=" + root.string();
  EXPECT_TRUE(has(r.err, prefix + "/locked.c err=\"open " + root.string() +
                             "/locked.c: permission denied\""))
      << r.err;
  auto reported = [&](const char* special) {
    const std::string path = root.string() + "/" + special;
    return has(r.err, prefix + "/" + special + " err=\"read " + path + ": not a regular file\"");
  };
  EXPECT_TRUE(reported("y.go")) << r.err;
  // The link and the FIFO are one file, listed once under the name met first.
  EXPECT_NE(reported("x.c"), reported("to_fifo.c")) << r.err;
  expectWholeLogLines(r.err);

  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::map<std::string, std::string> fileOf;
  for (const auto& [id, e] : *s->Entities)
    fileOf[e->Name] = e->Metadata.Filepath;
  EXPECT_EQ(fileOf.size(), 2u);
  EXPECT_EQ(fileOf["Good"], (root / "good.go").string());
  EXPECT_EQ(fileOf["twoLines"], (root / "two\nlines.c").string());
  EXPECT_EQ(s->FileSummaries->count((root / "two\nlines.c").string()), 1u);
  EXPECT_EQ(s->FileSummaries->count((root / "locked.c").string()), 0u);
}

// A C or Go file with a few functions whose bodies differ by `salt`.
std::string sourceFile(int n, int salt, bool go) {
  std::string text = go ? "package p\n\n" : "";
  for (int f = 0; f < 4; ++f) {
    const std::string name = "f" + std::to_string(n) + "_" + std::to_string(f);
    text += go ? "func " + name + "(x int) int {\n\treturn x + " + std::to_string(salt) + "\n}\n\n"
               : "int " + name + "(int x) {\n  return x * " + std::to_string(salt) + ";\n}\n\n";
  }
  return text;
}

std::string treeFile(int n) {
  return "tree/d" + std::to_string(n % 12) + "/file" + std::to_string(n) + (n % 2 ? ".go" : ".c");
}

// Rewrites, cuts, removes, and replaces files of the tree with directories until told to stop;
// counts what it did.
class Churn {
public:
  Churn(const ScopedTempDir& dir, int files) : dir_(dir), files_(files) {
    thread_ = std::thread([this] { run(); });
  }
  ~Churn() { stop(); }
  int64_t stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return actions_;
  }

private:
  void run() {
    std::mt19937 random(4242);
    while (!stop_) {
      const int n = static_cast<int>(random() % files_);
      const fs::path path = dir_.path() / treeFile(n);
      std::error_code ec;
      switch (random() % 5) {
      case 0:
        fs::remove_all(path, ec);
        break;
      case 1:
        fs::remove_all(path, ec);
        dir_.write(treeFile(n), sourceFile(n, static_cast<int>(random() % 1000), n % 2));
        break;
      case 2:
        if (fs::is_regular_file(path, ec)) fs::resize_file(path, fs::file_size(path, ec) / 2, ec);
        break;
      case 3:
        if (fs::is_regular_file(path, ec)) fs::resize_file(path, 0, ec);
        break;
      case 4:
        fs::remove_all(path, ec);
        fs::create_directories(path / "inner", ec);
        break;
      }
      ++actions_;
    }
  }

  const ScopedTempDir& dir_;
  const int files_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> actions_{0};
  std::thread thread_;
};

// The entity's recorded extent agrees with its body: the file was read once per parse,
// whatever happened to it afterwards.
void expectConsistentStore(const std::string& path, const fs::path& root) {
  auto s = testing::loadStore(path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  for (const auto& [id, e] : *s->Entities) {
    EXPECT_EQ(e->Metadata.Filepath.rfind(root.string() + "/", 0), 0u) << e->Metadata.Filepath;
    EXPECT_EQ(static_cast<int64_t>(e->Body.size()), e->Metadata.EndByte - e->Metadata.StartByte)
        << e->Name << " in " << e->Metadata.Filepath;
    EXPECT_LE(e->Metadata.StartLine, e->Metadata.EndLine) << e->Name;
  }
}

TEST(HostileTree, FilesThatChangeOrVanishDuringTheScanNeitherCrashNorCorruptTheStore) {
  constexpr int kFiles = 600;
  ScopedTempDir dir;
  for (int n = 0; n < kFiles; ++n)
    dir.write(treeFile(n), sourceFile(n, n, n % 2));
  const fs::path root = dir.path() / "tree";
  int runs = 0;
  int64_t actions = 0;
  {
    Churn churn(dir, kFiles);
    for (; runs < 4; ++runs) {
      ProcessResult r = testing::runProcess(
          {testing::kestrumBinary(), "-ao", "-r", root.string(), "-db", "s.bin", "-w", "2"},
          testing::runOptions(dir, 120));
      ASSERT_FALSE(r.timedOut) << "run " << runs;
      ASSERT_EQ(r.exitStatus, 0) << "run " << runs << ": " << testing::tailOf(r.err);
      ASSERT_TRUE(has(r.err, "msg=\"Analysis complete\"")) << r.err.substr(0, 3000);
      expectConsistentStore(dir.file("s.bin"), root);
    }
    actions = churn.stop();
  }
  ASSERT_GT(actions, 0);
  // After the churn a run over the same store still works on what is left.
  ProcessResult r = testing::runProcess(
      {testing::kestrumBinary(), "-ao", "-r", root.string(), "-db", "s.bin", "-w", "2"},
      testing::runOptions(dir, 120));
  ASSERT_EQ(r.exitStatus, 0) << r.err.substr(0, 3000);
  expectConsistentStore(dir.file("s.bin"), root);
  std::printf("files changed or removed during %d scans: %lld changes\n", runs,
              static_cast<long long>(actions));
}

// The peak resident size, in KiB, of an analysis run of the program over `root`, with its
// standard error in `err`; -1 when the program did not exit with status 0.
long analysisPeakKiB(const ScopedTempDir& dir, const fs::path& root, std::string& err) {
  const std::string errPath = dir.file("peak.err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::dup2(fd, 2);
    ::setenv("PATH", "/nonexistent", 1);
    ::unsetenv("KESTRUM_MAX_FILE_BYTES");
    ::execl(testing::kestrumBinary().c_str(), "kestrum", "-ao", "-r", root.c_str(), "-db",
            "peak.bin", "-w", "2", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  err = testing::readFile(errPath);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

// A 4 MB file of random bytes named like Go source once took over 200 times its size in
// syntax tree; it is skipped now, and the run's peak stays near that of the tree without it.
TEST(HostileTree, ARandomFourMegabyteGoFileIsSkippedInBoundedMemory) {
  ScopedTempDir dir;
  std::mt19937_64 random(99);
  std::string bytes(4'000'000, '\0');
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  dir.write("tree/random.go", bytes);
  dir.write("tree/good.go", "package good\n\nfunc Good() int { return 1 }\n");
  const fs::path root = dir.path() / "tree";
  std::string err;
  const long peakKiB = analysisPeakKiB(dir, root, err);
  ASSERT_GT(peakKiB, 0) << err;
  EXPECT_TRUE(has(err, "level=WARN msg=\"Skipping file that is not text\" path=" +
                           (root / "random.go").string()))
      << err;
  // Parsed, the file took about 940 MB in a release build and more under the sanitizers;
  // skipped, the run holds the file once and little else.
  EXPECT_LT(peakKiB, 256L * 1024) << "peak resident KiB";
  auto s = testing::loadStore(dir.file("peak.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->Entities->size(), 1u);
  EXPECT_EQ(s->Entities->begin()->second->Name, "Good");
  std::printf("analysis peak with a random 4 MB .go file: %ld MiB\n", peakKiB / 1024);
}

} // namespace
} // namespace kestrum

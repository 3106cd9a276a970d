// Analysis runs of the built program over source trees that fight back: files it may not read,
// a FIFO and a socket named like source files, a name with a line break, and files that are
// rewritten, cut short or removed while the scan runs. Each run must finish in bounded time,
// report what it skipped, and leave a store that loads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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

} // namespace
} // namespace kestrum

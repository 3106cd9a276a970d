// Exports that never damage the store or an earlier archive, and that run side by side.
#include <gtest/gtest.h>
#include <signal.h>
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

// An analysis-only run over a tree full of bad input: no crash, no hang, each problem logged
// and skipped. The tree is made by the test, since file modes, symbolic-link loops, a 50 MB
// file and non-UTF-8 names do not travel well in a repository.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "store/manager.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

using testing::ProcessResult;
using testing::ScopedTempDir;

namespace fs = std::filesystem;

constexpr const char* kSetpriv = "/usr/bin/setpriv";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// argv that runs kestrum without the power to read unreadable directories: as it is for an
// ordinary user, as the user "nobody" for root (root reads every directory whatever its mode).
std::vector<std::string> unprivileged(std::vector<std::string> args) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  argv.push_back(testing::kestrumBinary());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A generated resource file: 50 MB of string literals, as embedding tools write them.
void writeBig(const fs::path& path) {
  std::ofstream out(path);
  out << "static const char blob[] =\n";
  std::string row = "  \"";
  for (int i = 0; i < 200; ++i)
    row += static_cast<char>('a' + i % 26);
  row += "\"\n";
  while (out.tellp() < 50 * 1024 * 1024)
    out << row;
  out << "  ;\nchar lookup(int i) { return blob[i]; }\n";
}

std::string deeplyNested(int depth) {
  std::string code = "int deep(int x) {\n";
  for (int i = 0; i < depth; ++i)
    code += "{";
  code += " x++; ";
  for (int i = 0; i < depth; ++i)
    code += "}";
  return code + "\n return x; }\n";
}

class BadInput : public ::testing::Test {
protected:
  void SetUp() override {
    root = dir.path() / "tree";
    dir.write("tree/good.go", "package good\n\nfunc Good() int { return 1 }\n");
    dir.write("tree/locked/hidden.c", "int hidden(void) { return 2; }\n");
    dir.write("tree/empty.go", "");
    dir.write("tree/x.c", std::string("\x7f"
                                      "ELF\x02\x01\x01\0\0\0\xff\xfe\x00{{((",
                                      17) +
                              std::string(4096, '\0'));
    dir.write("tree/latin1.c", "int caf\xe9(void) { return 0xe9; } /* caf\xe9 */\n");
    dir.write("tree/na\xefve.c", "int naive(void) { return 1; }\n");
    dir.write("tree/nested.c", deeplyNested(400));
    fs::create_directory_symlink(".", root / "loop");
    fs::create_directory_symlink("../tree", root / "up");
    fs::create_symlink("b.c", root / "a.c");
    fs::create_symlink("a.c", root / "b.c");
    writeBig(root / "generated.c");
    // Let the unprivileged user write the store beside the tree.
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(root / "locked", fs::perms::none);
  }
  void TearDown() override { fs::permissions(root / "locked", fs::perms::owner_all); }

  ScopedTempDir dir;
  fs::path root;
};

TEST_F(BadInput, EveryProblemIsLoggedAndSkipped) {
  if (::geteuid() == 0) {
    ProcessResult probe = testing::runProcess(unprivileged({"version"}));
    if (probe.exitStatus != 0) {
      GTEST_SKIP() << "running as root and cannot drop to the user nobody here (" << probe.err
                   << "); an unreadable directory cannot be made for root";
    }
  }
  testing::ProcessOptions options;
  options.workingDir = dir.path();
  options.timeout = std::chrono::seconds(600);
  // The linters have nothing to say about this tree; keep them out of the run.
  options.setEnv["PATH"] = "/nonexistent";
  // The generated 50 MB file is parsed whole here: the limit on a file's size is raised above it.
  options.setEnv["KESTRUM_MAX_FILE_BYTES"] = std::to_string(64 << 20);
  ProcessResult r = testing::runProcess(
      unprivileged({"-ao", "-r", root.string(), "-db", "s.bin", "-w", "2"}), options);
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitStatus, 0) << r.err.substr(0, 4000);
  const std::string locked = (root / "locked").string();
  EXPECT_TRUE(has(r.err, "level=ERROR msg=\"Walk error\" path=" + locked + " err=\"open " + locked +
                             ": permission denied\""))
      << r.err.substr(0, 4000);
  EXPECT_TRUE(has(r.err, "msg=\"Skipping empty file\" path=" + (root / "empty.go").string()));
  EXPECT_TRUE(has(r.err, "msg=\"AST depth limit exceeded, skipping subtree\""));
  EXPECT_TRUE(has(r.err, "msg=\"Failed to read file for coverage calculation\" path=" +
                             (root / "a.c").string()));

  auto manager = store::Manager::NewManager(dir.file("s.bin"));
  ASSERT_TRUE(manager.ok());
  auto loaded = manager->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  std::map<std::string, int> names;
  for (const auto& [id, e] : *loaded->Entities)
    names[e->Name]++;
  EXPECT_EQ(names["Good"], 1);
  EXPECT_EQ(names["naive"], 1);
  EXPECT_EQ(names["lookup"], 1);
  EXPECT_EQ(names["deep"], 1);
  EXPECT_EQ(names["hidden"], 0);
  // Bytes that are not UTF-8 end up in the store unchanged.
  bool latin1Body = false;
  for (const auto& [id, e] : *loaded->Entities) {
    latin1Body |= has(e->Metadata.Filepath, "latin1.c") && has(e->Body.str(), "caf\xe9");
  }
  EXPECT_TRUE(latin1Body);
  // Nothing was found twice through the links.
  for (const auto& [id, e] : *loaded->Entities) {
    EXPECT_FALSE(has(e->Metadata.Filepath, "/loop/")) << e->Metadata.Filepath;
    EXPECT_FALSE(has(e->Metadata.Filepath, "/up/")) << e->Metadata.Filepath;
  }
  EXPECT_GT(loaded->FileSummaries->at((root / "generated.c").string())->Coverage, 99.9);
  EXPECT_EQ(loaded->FileSummaries->count((root / "na\xefve.c").string()), 1u);
}

} // namespace
} // namespace kestrum

// Re-runs of the built program over a small tree that changes between runs, against the
// stand-in server: each run's request log tells what it asked, phase by phase, so the tests
// see that unchanged work is never paid for twice and removed code leaves no trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "records/records.h"
#include "standin_process.h"
#include "store/manager.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

using testing::ProcessResult;
using testing::ScopedTempDir;

// Requests per phase, told apart by the first line of each prompt.
struct Asked {
  std::map<int, int> perPhase;
  std::vector<std::string> prompts;
  int phase(int n) const { return perPhase.count(n) ? perPhase.at(n) : 0; }
  int total() const { return static_cast<int>(prompts.size()); }
};

int phaseOf(const std::string& prompt) {
  static const std::vector<std::pair<const char*, int>> kStarts = {
      {"Write a one-paragraph description", 1},
      {"Refine the summary of", 2},
      {"Write a detailed summary of the file", 3},
      {"Summarise the folder", 4},
      {"Audit this project", 5}};
  for (const auto& [start, n] : kStarts) {
    if (prompt.rfind(start, 0) == 0) return n;
  }
  return 0;
}

Asked readLog(const std::string& path) {
  Asked asked;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line);
    if (entry.at("target").get<std::string>().find("/chat/completions") == std::string::npos) {
      continue;
    }
    const auto body = nlohmann::json::parse(entry.at("body").get<std::string>());
    const std::string text = body.at("messages").back().at("content").get<std::string>();
    ++asked.perPhase[phaseOf(text)];
    asked.prompts.push_back(text);
  }
  return asked;
}

const char* const kPkgA = "package pkg\n\n"
                          "// Helper doubles its argument.\n"
                          "func Helper(x int) int {\n\treturn x * 2\n}\n\n"
                          "// Caller uses Helper.\n"
                          "func Caller(x int) int {\n\treturn Helper(x) + 1\n}\n";

class IncrementalTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_.write("tree/pkg/a.go", kPkgA);
    dir_.write("tree/pkg/b.go", "package pkg\n\nfunc Other() string {\n\treturn \"other\"\n}\n\n"
                                "func Another() int {\n\treturn 3\n}\n");
    dir_.write("tree/lib/c.go", "package lib\n\nfunc Lib() int {\n\treturn 4\n}\n");
  }

  // One documentation run with its own request log, of `root` into the store `db`.
  Asked run(const std::string& name, const std::string& root = "tree",
            const std::string& db = "s.bin") {
    const std::string log = dir_.file(name + ".log");
    testing::StandinProcess server(dir_, name, {"--request-log", log});
    EXPECT_TRUE(server.running());
    testing::ProcessOptions options;
    options.workingDir = dir_.path().string();
    options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
    options.timeout = std::chrono::seconds(240);
    ProcessResult r = testing::runProcess(
        {testing::kestrumBinary(), "-r", root, "-db", db, "-u", server.url(), "-p", "1"}, options);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return readLog(log);
  }

  records::ProjectStore load(const std::string& db = "s.bin") {
    auto m = store::Manager::NewManager(dir_.file(db));
    EXPECT_TRUE(m.ok());
    auto s = m->Load();
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(s).value() : records::ProjectStore{};
  }

  ScopedTempDir dir_;
};

TEST_F(IncrementalTest, AnUnchangedTreeAsksNothingRunAfterRun) {
  const Asked first = run("first");
  EXPECT_EQ(first.phase(1), 5);
  EXPECT_EQ(first.phase(5), 1);
  for (const char* name : {"second", "third"}) {
    const Asked again = run(name);
    EXPECT_EQ(again.total(), 0) << name << ": " << (again.prompts.empty() ? "" : again.prompts[0]);
  }
}

TEST_F(IncrementalTest, AChangedBodyAsksForItselfItsNeighboursItsFileFolderAndProject) {
  run("first");
  // One line more, so the stand-in's summary of Helper (which counts lines) changes too.
  std::string changed = kPkgA;
  changed.replace(changed.find("return x * 2"), 12, "y := x * 2\n\treturn y");
  dir_.write("tree/pkg/a.go", changed);
  const Asked again = run("second");
  EXPECT_EQ(again.phase(1), 1); // Helper
  EXPECT_EQ(again.phase(2), 2); // Helper and its caller, whose input holds Helper's summary
  EXPECT_EQ(again.phase(3), 1); // a.go
  // The folder and the project only when the answers they are made from changed.
  EXPECT_LE(again.phase(4), 1);
  EXPECT_LE(again.phase(5), 1);
  EXPECT_EQ(run("third").total(), 0);
}

TEST_F(IncrementalTest, ACommentLineAtTheTopAsksForNoEntityAndKeepsOneRecordEach) {
  run("first");
  const size_t entities = load().Entities->size();
  dir_.write("tree/pkg/a.go", std::string("// Package pkg does arithmetic.\n") + kPkgA);
  const Asked again = run("second");
  EXPECT_EQ(again.phase(1), 0);
  EXPECT_EQ(again.phase(2), 0);
  EXPECT_LE(again.phase(3), 1);
  EXPECT_LE(again.phase(4), 1);
  EXPECT_LE(again.phase(5), 1);
  const records::ProjectStore s = load();
  EXPECT_EQ(s.Entities->size(), entities);
  for (const auto& [id, e] : *s.Entities) {
    EXPECT_FALSE(e->Phase1Summary.value_or("").empty()) << e->Name;
    EXPECT_FALSE(e->RefinedSummary.value_or("").empty()) << e->Name;
  }
}

TEST_F(IncrementalTest, ADeletedFileLeavesNothingInTheStoreOrLaterPrompts) {
  run("first");
  std::filesystem::remove_all(dir_.path() / "tree" / "lib");
  std::filesystem::remove(dir_.path() / "tree" / "pkg" / "b.go");
  const Asked again = run("second");
  EXPECT_EQ(again.phase(1), 0);
  for (const auto& prompt : again.prompts) {
    for (const char* gone : {"b.go", "c.go", "Another", "tree/lib"}) {
      EXPECT_EQ(prompt.find(gone), std::string::npos) << gone << " in:\n" << prompt;
    }
  }
  const records::ProjectStore s = load();
  for (const auto& [id, e] : *s.Entities) {
    EXPECT_EQ(e->Metadata.Filepath, "tree/pkg/a.go") << e->Name;
  }
  EXPECT_EQ(s.Entities->size(), s.EntityIndex->size());
  EXPECT_EQ(s.FileSummaries->count("tree/pkg/b.go"), 0u);
  EXPECT_EQ(s.FileSummaries->count("tree/lib/c.go"), 0u);
  EXPECT_EQ(s.FolderSummaries->count("tree/lib"), 0u);
  EXPECT_EQ(s.FolderSummaries->count("tree/pkg"), 1u);
  EXPECT_EQ(run("third").total(), 0);
}

// Code that moves without changing is asked for again only where its prompts change: the
// entities of a renamed file, or a function moved to another file, take the answers their
// identical prompts had before (the files and folders that name them are asked again).
TEST_F(IncrementalTest, MovedCodeIsNotAskedForAgain) {
  struct Case {
    const char* what;
    std::function<void(ScopedTempDir&)> edit;
  };
  const Case cases[] = {
      {"a file renamed",
       [](ScopedTempDir& dir) {
         std::filesystem::rename(dir.path() / "tree" / "pkg" / "b.go",
                                 dir.path() / "tree" / "pkg" / "renamed.go");
       }},
      {"a file moved to another folder",
       [](ScopedTempDir& dir) {
         std::filesystem::rename(dir.path() / "tree" / "pkg" / "b.go",
                                 dir.path() / "tree" / "lib" / "b.go");
       }},
      {"a function moved to another file",
       [](ScopedTempDir& dir) {
         dir.write("tree/pkg/b.go",
                   "package pkg\n\nfunc Other() string {\n\treturn \"other\"\n}\n");
         dir.write("tree/lib/c.go", "package lib\n\nfunc Lib() int {\n\treturn 4\n}\n\n"
                                    "func Another() int {\n\treturn 3\n}\n");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tag = "case" + std::to_string(++n) + "-";
    std::filesystem::remove_all(dir_.path() / "tree");
    const std::string db = tag + "s.bin";
    SetUp();
    const Asked first = run(tag + "first", "tree", db);
    ASSERT_EQ(first.phase(1), 5) << c.what;
    c.edit(dir_);
    const Asked again = run(tag + "second", "tree", db);
    EXPECT_EQ(again.phase(1), 0) << c.what;
    EXPECT_GE(again.phase(3), 1) << c.what;
    const records::ProjectStore s = load(db);
    size_t summarized = 0;
    for (const auto& [id, e] : *s.Entities)
      summarized += e->Phase1Summary.value_or("").empty() ? 0 : 1;
    EXPECT_EQ(summarized, s.Entities->size()) << c.what;
    EXPECT_EQ(s.Entities->size(), 5u) << c.what;
    EXPECT_EQ(run(tag + "third", "tree", db).total(), 0) << c.what;
  }
}

// The store keeps the latest exchanges of each record only: an item asked again on every run
// leaves at most three, and a re-run of an unchanged tree leaves the store the size it was.
TEST_F(IncrementalTest, TheStoreDoesNotGrowRunAfterRun) {
  run("first");
  for (int n = 1; n <= 4; ++n) {
    std::string changed = kPkgA;
    changed.replace(changed.find("return x * 2"), 12, "return x * " + std::to_string(n + 2));
    dir_.write("tree/pkg/a.go", changed);
    const Asked again = run("change" + std::to_string(n));
    EXPECT_GE(again.phase(1), 1) << n;
    const records::ProjectStore s = load();
    for (const auto& [id, e] : *s.Entities)
      EXPECT_LE(e->Interactions.size(), 3u) << e->Name << " after " << n;
    for (const auto& [path, f] : *s.FileSummaries)
      EXPECT_LE(f->Interactions.size(), 3u) << path << " after " << n;
    for (const auto& [path, f] : *s.FolderSummaries)
      EXPECT_LE(f->Interactions.size(), 3u) << path << " after " << n;
  }
  const auto size = std::filesystem::file_size(dir_.file("s.bin"));
  EXPECT_EQ(run("unchanged").total(), 0);
  EXPECT_EQ(std::filesystem::file_size(dir_.file("s.bin")), size);
}

// C files whose cppcheck findings are known: an unread assignment (line 4), an array that
// could be const (line 10) and an index out of bounds (line 11).
const char* const kFaultyC = "int scale(int v)\n{\n    int x;\n    x = v * 2;\n    return v;\n}\n\n"
                             "int first(void)\n{\n    int a[3] = {1, 2, 3};\n    return a[5];\n}\n";

using LintTable = std::map<std::string, std::vector<records::LintIssue>>;

std::vector<int64_t> linesOf(const LintTable& table, const std::string& file) {
  std::vector<int64_t> lines;
  if (table.count(file) == 0) return lines;
  for (const records::LintIssue& issue : table.at(file))
    lines.push_back(issue.Line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A re-run leaves the findings a fresh analysis of the new text finds: those of edited files
// at their new lines (cppcheck's build directory does not hand back the old ones, even when
// only comments moved the code), those of an untouched file kept, those of a deleted file gone.
TEST_F(IncrementalTest, LintFindingsAreTheOnesOfTheCurrentText) {
  if (testing::runProcess({"cppcheck", "--version"}).exitStatus != 0) {
    GTEST_SKIP() << "cppcheck not found on PATH";
  }
  for (const char* name : {"moved.c", "shifted.c", "kept.c", "gone.c"})
    dir_.write(std::string("ctree/") + name, kFaultyC);
  run("first", "ctree");
  const LintTable before = load().LintIssues.value_or(LintTable{});
  for (const char* name : {"moved.c", "shifted.c", "kept.c", "gone.c"}) {
    EXPECT_EQ(linesOf(before, std::string("ctree/") + name), (std::vector<int64_t>{4, 10, 11}))
        << name;
  }

  const std::string comments = "/* Scaling.\n * And indexing.\n */\n// One more line.\n";
  std::string fixed = kFaultyC;
  fixed.replace(fixed.find("return a[5]"), 11, "return a[2]");
  dir_.write("ctree/moved.c", comments + fixed);
  dir_.write("ctree/shifted.c", comments + kFaultyC);
  std::filesystem::remove(dir_.path() / "ctree" / "gone.c");
  run("second", "ctree");
  run("fresh", "ctree", "fresh.bin");

  const LintTable rerun = load().LintIssues.value_or(LintTable{});
  const LintTable fresh = load("fresh.bin").LintIssues.value_or(LintTable{});
  EXPECT_EQ(rerun, fresh);
  EXPECT_EQ(linesOf(rerun, "ctree/moved.c"), (std::vector<int64_t>{8, 14}));
  EXPECT_EQ(linesOf(rerun, "ctree/shifted.c"), (std::vector<int64_t>{8, 14, 15}));
  EXPECT_EQ(rerun.at("ctree/kept.c"), before.at("ctree/kept.c"));
  EXPECT_EQ(rerun.count("ctree/gone.c"), 0u);

  // A third run over the same text changes nothing.
  run("third", "ctree");
  EXPECT_EQ(load().LintIssues.value_or(LintTable{}), fresh);
}

// A function's lint findings are shown at their lines within its body: lines added above it
// leave its prompt as it was, and it is not asked again.
TEST_F(IncrementalTest, LinesAddedAboveAFunctionWithFindingsAskNothing) {
  if (testing::runProcess({"cppcheck", "--version"}).exitStatus != 0) {
    GTEST_SKIP() << "cppcheck not found on PATH";
  }
  const std::string comments = "/* Scaling.\n * And indexing.\n */\n// One more line.\n";
  dir_.write("ctree/faulty.c", comments + kFaultyC);
  const Asked first = run("first", "ctree");
  ASSERT_EQ(first.phase(1), 2);
  const LintTable lint = load().LintIssues.value_or(LintTable{});
  EXPECT_EQ(linesOf(lint, "ctree/faulty.c"), (std::vector<int64_t>{8, 14, 15}));
  std::string scale;
  for (const auto& prompt : first.prompts) {
    if (phaseOf(prompt) == 1 && prompt.find("function scale") != std::string::npos) scale = prompt;
  }
  // scale begins on line 5; its finding on line 8 is its body's fourth line.
  EXPECT_NE(scale.find("(line 4)"), std::string::npos) << scale;
  EXPECT_EQ(scale.find("(line 8)"), std::string::npos) << scale;

  dir_.write("ctree/faulty.c", "// Above everything.\n" + comments + kFaultyC);
  const Asked again = run("second", "ctree");
  EXPECT_EQ(again.phase(1), 0);
  EXPECT_EQ(again.phase(2), 0);
  EXPECT_EQ(linesOf(load().LintIssues.value_or(LintTable{}), "ctree/faulty.c"),
            (std::vector<int64_t>{9, 15, 16}));
}

} // namespace
} // namespace kestrum

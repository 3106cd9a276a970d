/*
 * Tests for the pipeline's Documenter: how New filters its roots and settles the store's project
 * root, how CommitToStore writes the store and sets aside an unreadable store file, how concurrent
 * commits are ordered, and how durations and the timing report are printed. Every test builds its
 * documenter through newDocumenter on a path inside a fresh ScopedTempDir, so no test sees
 * another's files. Stores are read back through a separate Manager from managerFor, so a test
 * checks what landed on disk rather than the documenter's in-memory copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pipeline/documenter.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrum::pipeline {
namespace {

using testing::LogCapture;
using testing::ScopedTempDir;

std::shared_ptr<const store::Manager> managerFor(const std::string& path) {
  auto m = store::Manager::NewManager(path);
  // A manager that cannot be built is reported through EXPECT_TRUE, which marks the current test
  // as failed.
  EXPECT_TRUE(m.ok());
  return std::make_shared<const store::Manager>(*m);
}

std::unique_ptr<Documenter> newDocumenter(const std::vector<std::string>& roots,
                                          const std::string& storePath) {
  // The parallel argument is fixed at 3, which the first test checks against d->parallel.
  return New(roots, managerFor(storePath), nullptr, {}, nullptr, 3);
}

void saveStoreWithRoot(const std::string& path, const std::string& root) {
  // Saves a fresh project store whose ProjectRoot is root, so a later New finds a readable store
  // to load. In a void helper, ASSERT_TRUE returns only from the helper, not from the calling
  // test.
  ASSERT_TRUE(managerFor(path)->Save(records::NewProjectStore(root)).ok());
}

TEST(New, KeepsOnlyRootsThatAreDirectoriesInOrder) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "src");
  std::filesystem::create_directories(dir.path() / "lib");
  const std::string file = dir.write("file.c", "int x;");
  // Of the five roots, only lib and src are existing directories. The missing path, the empty
  // string and the regular file are dropped, the kept roots stay in their given order, and the
  // first kept root becomes ProjectRoot.
  auto d = newDocumenter({dir.file("missing"), dir.file("lib"), "", file, dir.file("src")},
                         dir.file("kestrum.bin"));
  EXPECT_EQ(d->roots, (std::vector<std::string>{dir.file("lib"), dir.file("src")}));
  EXPECT_EQ(d->store->ProjectRoot, dir.file("lib"));
  EXPECT_EQ(d->parallel, 3);
}

TEST(New, ANewStoreWithoutRootsHasAnEmptyProjectRoot) {
  ScopedTempDir dir;
  // With no root kept and no store file yet, ProjectRoot is empty, but Entities is still present,
  // so a caller can index it without a check.
  auto d = newDocumenter({dir.file("missing")}, dir.file("kestrum.bin"));
  EXPECT_TRUE(d->roots.empty());
  EXPECT_EQ(d->store->ProjectRoot, "");
  EXPECT_TRUE(d->store->Entities.has_value());
}

TEST(New, ProjectRootOfALoadedStore) {
  struct Case {
    std::string stored;
    std::string firstRoot; // "" means no root is kept
    std::string expected;
  };
  ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "b");
  const std::string b = dir.file("b");
  // Each case saves a store holding stored, then opens it with firstRoot as the only root; for
  // example, {"", ".", "."} has an empty saved root that the kept "." fills.
  const Case cases[] = {
      {"/a", b, b},      // another root replaces it
      {"/a", ".", "/a"}, // "." keeps it
      {"", ".", "."},    // "." fills an empty one
      {"/a", "", "/a"},  // no root: kept
  };
  for (const auto& c : cases) {
    const std::string path = dir.file("store.bin");
    // Each case reuses the same file, so the save overwrites whatever the previous case left
    // behind.
    saveStoreWithRoot(path, c.stored);
    std::vector<std::string> roots;
    if (!c.firstRoot.empty()) roots.push_back(c.firstRoot);
    auto d =
        newDocumenter(roots.empty() ? std::vector<std::string>{dir.file("none")} : roots, path);
    EXPECT_EQ(d->store->ProjectRoot, c.expected) << c.stored << " / " << c.firstRoot;
  }
}

TEST(CommitToStore, WritesTheStoreThatNewLoadsBack) {
  ScopedTempDir dir;
  auto d = newDocumenter({dir.path().string()}, dir.file("s.bin"));
  auto e = std::make_shared<records::EntityData>();
  e->ID = 7;
  e->Name = "Cache.Get";
  (*d->store->Entities)[7] = e;
  ASSERT_TRUE(CommitToStore(*d).ok());
  auto again = newDocumenter({dir.path().string()}, dir.file("s.bin"));
  ASSERT_EQ(again->store->Entities->count(7), 1u);
  EXPECT_EQ(again->store->Entities->at(7)->Name, "Cache.Get");
}

TEST(CommitToStore, AnUnreadableStoreIsMovedAsideBeforeTheFirstSave) {
  ScopedTempDir dir;
  // The store path holds bytes that are not a store, and the .unreadable name is already taken, so
  // the move has to pick the next free name.
  const std::string path = dir.write("s.bin", "this is no store, but someone's data");
  dir.write("s.bin.unreadable", "an older unreadable file");
  LogCapture logs;
  auto d = newDocumenter({dir.path().string()}, path);
  EXPECT_TRUE(logs.contains("level=WARN")) << logs.text();
  EXPECT_TRUE(logs.contains(path)) << logs.text();
  // Nothing moves until a commit.
  EXPECT_EQ(testing::readFile(path), "this is no store, but someone's data");
  ASSERT_TRUE(CommitToStore(*d).ok());
  // The earlier copy is kept; this one takes the next free name, and the log names it.
  EXPECT_EQ(testing::readFile(path + ".unreadable"), "an older unreadable file");
  EXPECT_EQ(testing::readFile(path + ".unreadable.1"), "this is no store, but someone's data");
  EXPECT_TRUE(logs.contains("moved_to=" + path + ".unreadable.1")) << logs.text();
  EXPECT_TRUE(managerFor(path)->Load().ok());
  // Only the first commit moves anything: the new file stays in place.
  ASSERT_TRUE(CommitToStore(*d).ok());
  EXPECT_EQ(testing::readFile(path + ".unreadable.1"), "this is no store, but someone's data");
  EXPECT_FALSE(std::filesystem::exists(path + ".unreadable.2"));
}

TEST(CommitToStore, AMissingStoreFileIsNoReasonToMoveAnything) {
  ScopedTempDir dir;
  auto d = newDocumenter({}, dir.file("s.bin"));
  // A missing file counts as a new store rather than an unreadable one, so nothing is recorded to
  // move.
  EXPECT_FALSE(d->unreadableStore.has_value());
  ASSERT_TRUE(CommitToStore(*d).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.bin.unreadable")));
}

// Commits from several threads, each after a change of its own, while the file is read over
// and over: whatever order the commits run in, the file never goes back to an older snapshot
// (one that landed late), and at the end it holds the last change.
TEST(CommitToStore, ConcurrentCommitsLandInSnapshotOrder) {
  ScopedTempDir dir;
  auto d = newDocumenter({}, dir.file("s.bin"));
  // This first commit creates the file, so the watcher can read it from the start.
  ASSERT_TRUE(CommitToStore(*d).ok());
  constexpr int kThreads = 4;
  constexpr int kCommits = 20;
  std::atomic<int> changes{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCommits; ++i) {
        {
          // The change and its number are made under Documenter::Lock, so each commit snapshots a
          // store whose ProjectRoot counts up with every change; the commit itself runs after the
          // lock is released.
          Documenter::Lock lock(*d);
          d->store->ProjectRoot = std::to_string(++changes);
        }
        if (!CommitToStore(*d).ok()) failed = true;
      }
    });
  }
  int highest = 0;
  std::vector<std::string> wentBack;
  const auto reader = managerFor(dir.file("s.bin"));
  std::thread watcher([&] {
    while (!done) {
      auto now = reader->Load();
      // Reads that fail, or that see the store before any numbered change, are skipped instead of
      // being compared.
      if (!now.ok() || now->ProjectRoot.empty()) continue;
      const int seen = std::stoi(now->ProjectRoot);
      // A number lower than one seen earlier means an older snapshot overwrote a newer one.
      if (seen < highest) wentBack.push_back(std::to_string(highest) + " then " + now->ProjectRoot);
      highest = std::max(highest, seen);
    }
  });
  for (auto& t : threads)
    t.join();
  done = true;
  watcher.join();
  EXPECT_FALSE(failed);
  EXPECT_TRUE(wentBack.empty()) << wentBack.front();
  auto back = reader->Load();
  ASSERT_TRUE(back.ok());
  // Four threads making 20 commits each number their changes up to 80, and the final file must
  // hold that last one.
  EXPECT_EQ(back->ProjectRoot, std::to_string(kThreads * kCommits));
  EXPECT_FALSE(d->lastSaveFailed);
}

TEST(FormatDuration, TwoDecimalsInTheLargestUnitUpToSeconds) {
  using std::chrono::nanoseconds;
  // Inputs are in nanoseconds: values below 1000000 print in µs, values below 1000000000 in ms,
  // and anything larger in s, never in minutes. Rounding comes after the unit is chosen, so 999999
  // ns shows as 1000.00µs. -5 ns is -0.005µs, shown as -0.01µs.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0.00µs"},           {1500, "1.50µs"},         {999999, "1000.00µs"},
      {1000000, "1.00ms"},     {999999999, "1000.00ms"}, {1000000000, "1.00s"},
      {61000000000, "61.00s"}, {-5, "-0.01µs"},          {3725500000000, "3725.50s"},
  };
  for (const auto& [ns, text] : cases)
    EXPECT_EQ(formatDuration(nanoseconds(ns)), text) << ns;
}

TEST(PrintTimingReport, AlignsColumnsByCharactersAndSumsTheStages) {
  ScopedTempDir dir;
  auto d = newDocumenter({}, dir.file("s.bin"));
  const auto now = std::chrono::system_clock::now();
  // The total shows 2.50s because the 1500 ns from Discovery vanishes at two decimals.
  d->timings = {{"Discovery", now, std::chrono::nanoseconds(1500)},
                {"Store Save", now, std::chrono::nanoseconds(2500000000)}};
  ::testing::internal::CaptureStdout();
  d->PrintTimingReport();
  const std::string rule(40, '-');
  // The duration column is padded to 15 characters: "1.50µs" gets nine spaces and "2.50s" gets
  // ten. This holds even though µ takes two bytes in UTF-8.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nExecution Timing Report\n"
            "Stage                     Duration       \n" +
                rule + "\n" +
                "Discovery                 1.50µs         \n"
                "Store Save                2.50s          \n" +
                rule + "\n" + "Total Wall Time           2.50s          \n");
}

} // namespace
} // namespace kestrum::pipeline

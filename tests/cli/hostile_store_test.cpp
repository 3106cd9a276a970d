// The store file when saving becomes impossible: a file-size limit that the new store exceeds,
// and a store directory made read-only while the run is under way. The old store file must
// survive byte for byte and still load, no temporary file may stay behind, and the run must
// report the failure in the system's words. And the store file shared or misused: a second
// program on a store in use, a store path that is a named pipe or a directory, counts of
// threads and requests far beyond reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "hostile_support.h"

namespace kestrum {
namespace {

using testing::countOf;
using testing::has;
using testing::ProcessResult;
using testing::ScopedTempDir;

namespace fs = std::filesystem;

constexpr const char* kPrlimit = "/usr/bin/prlimit";

// A C file with many functions, to make a store larger than the sample's.
std::string manyFunctions(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "int grow" + std::to_string(i) + "(int x) {\n  return x + " + std::to_string(i) +
            ";\n}\n\n";
  }
  return text;
}

// The program run under a limit on the size of any file it writes.
std::vector<std::string> limited(uintmax_t bytes, std::vector<std::string> args) {
  std::vector<std::string> argv{kPrlimit, "--fsize=" + std::to_string(bytes),
                                testing::kestrumBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TEST(StoreUnderFileSizeLimit, AFailedAnalysisSaveKeepsTheOldStoreAndFailsTheRun) {
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << kPrlimit << " is not installed";
  ScopedTempDir dir;
  ProcessResult first = testing::runProcess(
      {testing::kestrumBinary(), "-ao", "-r", testing::kSampleTree, "-db", "s.bin"},
      testing::runOptions(dir));
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::string before = testing::readFile(dir.file("s.bin"));
  dir.write("more/grow.c", manyFunctions(300));

  ProcessResult r = testing::runProcess(
      limited(before.size(),
              {"-ao", "-r", testing::kSampleTree + "," + dir.file("more"), "-db", "s.bin"}),
      testing::runOptions(dir));
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(testing::countMatches(r.err, "level=ERROR msg=\"Analysis failed\" error=\"failed to "
                                         "encode store: write s\\.bin\\.tmp-[A-Za-z0-9]{6}: "
                                         "file too large\""),
            1u)
      << r.err;
  EXPECT_FALSE(has(r.out, "Total Process Wall Time"));
  EXPECT_EQ(testing::readFile(dir.file("s.bin")), before);
  EXPECT_TRUE(testing::namesStartingWith(dir.path().string(), "s.bin.tmp").empty());
  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Entities->size(), 9u);
}

TEST(StoreUnderFileSizeLimit, FailedCommitsAfterPhasesAreLoggedAndTheOldStoreStays) {
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << kPrlimit << " is not installed";
  ScopedTempDir dir;
  testing::StandinProcess server(dir, "standin", {"--slots", "2"});
  ASSERT_TRUE(server.running());
  const std::vector<std::string> args{"-r", testing::kSampleTree, "-db", "s.bin",
                                      "-u", server.url(),         "-p",  "2"};
  std::vector<std::string> argv{testing::kestrumBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult first = testing::runProcess(argv, testing::runOptions(dir));
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::string before = testing::readFile(dir.file("s.bin"));

  // Resumed at the folder phase: the folders and the audit stand (nothing they were made from
  // changed), each phase still commits, and a limit below the current size refuses even a
  // store of the same size.
  std::vector<std::string> resumed = args;
  resumed.insert(resumed.end(), {"-sp", "4"});
  ProcessResult r =
      testing::runProcess(limited(before.size() - 1, resumed), testing::runOptions(dir));
  // A failed commit after a phase does not stop the run; the error record says what happened.
  // A store that cannot be saved at the end fails it.
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_EQ(testing::countMatches(r.err, "level=ERROR msg=\"failed to commit store\" "
                                         "error=\"failed to encode store: write "
                                         "s\\.bin\\.tmp-[A-Za-z0-9]{6}: file too large\""),
            2u)
      << r.err;
  EXPECT_TRUE(has(r.err, "level=ERROR msg=\"Store could not be saved\" path=s.bin")) << r.err;
  EXPECT_EQ(testing::readFile(dir.file("s.bin")), before);
  EXPECT_TRUE(testing::namesStartingWith(dir.path().string(), "s.bin.tmp").empty());
  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(s->Analysis.OverallSummary.empty());
}

// Waits until the stand-in's request log holds a chat request; false after `limit`.
bool awaitFirstChatRequest(const std::string& logPath, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(logPath);
    for (std::string line; std::getline(in, line);) {
      if (has(line, "/chat/completions")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(StoreInReadOnlyDirectory, CommitsFailWithTheSystemsTextAndTheOldStoreStays) {
  if (std::string why = testing::unprivilegedUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScopedTempDir dir;
  fs::copy(testing::kSampleTree, dir.path() / "sample", fs::copy_options::recursive);
  fs::create_directory(dir.path() / "store");
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir.path() / "store", fs::perms::all);
  // The first answer comes late, so the directory can be locked while phase one waits for it,
  // after the analysis stages have saved the store.
  dir.write("faults", "delay 20000\n");
  testing::StandinProcess server(
      dir, "standin",
      {"--slots", "1", "--faults", dir.file("faults"), "--request-log", dir.file("requests.log")});
  ASSERT_TRUE(server.running());

  ProcessResult r;
  std::thread run([&] {
    r = testing::runProcess(testing::unprivileged({"-r", "sample", "-db", "store/s.bin", "-u",
                                                   server.url(), "-p", "1"}),
                            testing::runOptions(dir));
  });
  const bool asked = awaitFirstChatRequest(dir.file("requests.log"), std::chrono::seconds(60));
  fs::permissions(dir.path() / "store", fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  const std::string before = fs::exists(dir.file("store/s.bin"))
                                 ? testing::readFile(dir.file("store/s.bin"))
                                 : std::string();
  run.join();
  fs::permissions(dir.path() / "store", fs::perms::all);
  ASSERT_TRUE(asked) << "no chat request within a minute";
  ASSERT_FALSE(before.empty()) << "the analysis stages saved no store";

  ASSERT_FALSE(r.timedOut);
  // The run goes on past each failed commit, and fails in the end: nothing it did was saved.
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  const std::string failure =
      "level=ERROR msg=\"failed to commit store\" error=\"failed to create store file: open "
      "store/s\\.bin\\.tmp-[A-Za-z0-9]{6}: permission denied\"";
  // One failed commit after each of the five phases, and any periodic ones.
  EXPECT_GE(testing::countMatches(r.err, failure), 5u) << r.err;
  EXPECT_EQ(countOf(r.err, "msg=\"failed to commit store\""), testing::countMatches(r.err, failure))
      << r.err;
  EXPECT_EQ(testing::readFile(dir.file("store/s.bin")), before);
  EXPECT_TRUE(testing::namesStartingWith(dir.file("store"), "s.bin.tmp").empty());
  auto s = testing::loadStore(dir.file("store/s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->Entities->size(), 9u);
  for (const auto& [id, e] : *s->Entities)
    EXPECT_FALSE(e->Phase1Summary.has_value()) << e->Name;
}

// A store that is there but cannot be read is no corrupt store: every mode ends with the
// system's words and status 1, and the file is neither moved aside nor replaced.
TEST(StoreWithoutReadPermission, EveryModeFailsAndLeavesItAlone) {
  if (std::string why = testing::unprivilegedUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ScopedTempDir dir;
  fs::copy(testing::kSampleTree, dir.path() / "sample", fs::copy_options::recursive);
  ProcessResult first = testing::runProcess(
      {testing::kestrumBinary(), "-ao", "-r", "sample", "-db", "s.bin"}, testing::runOptions(dir));
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::string stored = testing::readFile(dir.file("s.bin"));
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir.file("s.bin"), fs::perms::none);
  // No server listens there: a mode that reached the model would fail differently.
  const std::string url = "http://127.0.0.1:9/v1";
  const std::vector<std::vector<std::string>> modes = {
      {"-r", "sample", "-db", "s.bin", "-u", url, "-p", "1"},
      {"-ao", "-r", "sample", "-db", "s.bin"},
      {"-e", "vault.zip", "-db", "s.bin"},
      {"regen", "-id", "1", "-database", "s.bin", "-url", url},
  };
  for (const auto& args : modes) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProcessResult r = testing::runProcess(testing::unprivileged(args), testing::runOptions(dir));
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 1) << r.err << r.out;
    EXPECT_TRUE(has(r.err + r.out, "open s.bin: permission denied")) << r.err << r.out;
    EXPECT_FALSE(has(r.err, "moved")) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("vault.zip")));
    EXPECT_TRUE(testing::namesStartingWith(dir.path().string(), "s.bin.unreadable").empty());
    EXPECT_TRUE(testing::namesStartingWith(dir.path().string(), "s.bin.tmp").empty());
  }
  fs::permissions(dir.file("s.bin"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::readFile(dir.file("s.bin")), stored);
}

// One writer per store: while a documentation run holds the store, every other program on it
// (another run, an export, a regeneration, a run through a link to the same file) fails at
// once with status 1 and names the store; the holder killed with SIGKILL leaves no stale lock.
TEST(StoreInUse, ASecondProgramFailsAtOnceAndAKilledHolderLeavesNoLock) {
  ScopedTempDir dir;
  // The first answer never comes in the test's lifetime: the run holds the store meanwhile.
  dir.write("faults", "delay 600000\n");
  testing::StandinProcess server(
      dir, "standin",
      {"--slots", "1", "--faults", dir.file("faults"), "--request-log", dir.file("requests.log")});
  ASSERT_TRUE(server.running());
  fs::create_symlink("s.bin", dir.path() / "alias.bin");
  testing::BackgroundProgram holder(
      dir, "holder", {"-r", testing::kSampleTree, "-db", "s.bin", "-u", server.url(), "-p", "1"});
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(awaitFirstChatRequest(dir.file("requests.log"), std::chrono::seconds(120)))
      << "the first run asked nothing within two minutes";
  const std::string stored = testing::readFile(dir.file("s.bin"));

  struct Case {
    std::vector<std::string> args;
    std::string named; // the store path as the second program was given it
  };
  const Case cases[] = {
      {{"-ao", "-r", testing::kSampleTree, "-db", "s.bin"}, "s.bin"},
      {{"-e", "vault.zip", "-db", "s.bin"}, "s.bin"},
      {{"-r", testing::kSampleTree, "-db", "alias.bin", "-u", server.url(), "-p", "1"},
       "alias.bin"},
      {{"regen", "-id", "1", "-database", "s.bin", "-url", server.url()}, "s.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.named);
    std::vector<std::string> argv{testing::kestrumBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = testing::runProcess(argv, testing::runOptions(dir));
    EXPECT_EQ(r.exitStatus, 1) << r.err;
    EXPECT_TRUE(
        has(r.err, "error: store \"" + c.named + "\" is in use by another kestrum process\n"))
        << r.err;
  }
  EXPECT_EQ(testing::readFile(dir.file("s.bin")), stored);
  EXPECT_FALSE(fs::exists(dir.file("vault.zip")));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "alias.bin"));

  EXPECT_EQ(holder.kill(), 128 + SIGKILL);
  ProcessResult after = testing::runProcess(
      {testing::kestrumBinary(), "-e", "vault.zip", "-db", "s.bin"}, testing::runOptions(dir));
  EXPECT_EQ(after.exitStatus, 0) << after.err;
  EXPECT_TRUE(fs::exists(dir.file("vault.zip")));
}

// A named pipe used to stall start-up and a directory exported as a vault with only the
// project page: both are refused with status 1, and nothing is written.
TEST(StorePathNotAFile, PipesAndDirectoriesAreRefusedAndNothingIsWritten) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe.bin").c_str(), 0644), 0);
  fs::create_directory(dir.path() / "folder.bin");
  std::vector<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    before.push_back(e.path().string());
  for (const char* store : {"pipe.bin", "folder.bin"}) {
    for (const bool exporting : {false, true}) {
      SCOPED_TRACE(std::string(store) + (exporting ? " export" : " analysis"));
      std::vector<std::string> argv{testing::kestrumBinary(), "-db", store};
      if (exporting) {
        argv.insert(argv.end(), {"-e", "vault.zip"});
      } else {
        argv.insert(argv.end(), {"-ao", "-r", testing::kSampleTree});
      }
      ProcessResult r = testing::runProcess(argv, testing::runOptions(dir, 60));
      ASSERT_FALSE(r.timedOut) << "hung on the store path";
      EXPECT_EQ(r.exitStatus, 1) << r.err;
      EXPECT_TRUE(has(r.err, std::string("level=ERROR msg=\"Invalid store path\" error=\"store "
                                         "path '") +
                                 store + "': not a regular file\""))
          << r.err;
    }
  }
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    after.push_back(e.path().string());
  EXPECT_EQ(after, before);
}

// Something other than a file at the lock path: a named pipe used to stall every mode on the
// open; a directory was locked as if it were the lock file. Every mode refuses it at once with
// status 1, and the store and the pipe stay as they were.
TEST(LockPathNotAFile, EveryModeRefusesItAndWaitsForNothing) {
  ScopedTempDir dir;
  ProcessResult made = testing::runProcess(
      {testing::kestrumBinary(), "-ao", "-r", testing::kSampleTree, "-db", "s.bin"},
      testing::runOptions(dir));
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  const std::string stored = testing::readFile(dir.file("s.bin"));
  const std::vector<std::string> modes[] = {
      {"-ao", "-r", testing::kSampleTree, "-db", "s.bin"},
      {"-e", "vault.zip", "-db", "s.bin"},
      {"regen", "-id", "1", "-database", "s.bin", "-url", "http://127.0.0.1:9/v1"},
  };
  for (const bool pipe : {true, false}) {
    fs::remove(dir.file("s.bin.lock")); // the regular one the first run made
    if (pipe) {
      ASSERT_EQ(::mkfifo(dir.file("s.bin.lock").c_str(), 0644), 0);
    } else {
      fs::create_directory(dir.file("s.bin.lock"));
    }
    for (const auto& args : modes) {
      SCOPED_TRACE(args.front() + (pipe ? " pipe" : " directory"));
      std::vector<std::string> argv{testing::kestrumBinary()};
      argv.insert(argv.end(), args.begin(), args.end());
      ProcessResult r = testing::runProcess(argv, testing::runOptions(dir, 60));
      ASSERT_FALSE(r.timedOut) << "hung on the lock path";
      EXPECT_EQ(r.exitStatus, 1) << r.err;
      EXPECT_TRUE(has(r.err, "failed to lock store: s.bin.lock is not a regular file\n")) << r.err;
    }
    EXPECT_EQ(fs::status(dir.file("s.bin.lock")).type(),
              pipe ? fs::file_type::fifo : fs::file_type::directory);
  }
  EXPECT_EQ(testing::readFile(dir.file("s.bin")), stored);
  EXPECT_FALSE(fs::exists(dir.file("vault.zip")));
}

// Thread and request counts far beyond reason, typed or reported by /slots, are capped with a
// warning naming the value used, and the run completes.
// The same server under another name: a separate endpoint to the program.
std::string byName(const std::string& url) {
  const std::string ip = "127.0.0.1";
  return "http://localhost" + url.substr(url.find(ip) + ip.size());
}

TEST(CountsOutOfBounds, WorkersAndParallelismAreCapped) {
  ScopedTempDir dir;
  // 5,000 slots: far beyond the cap, and a listing well within the slot probe's 1 MiB.
  testing::StandinProcess server(dir, "standin", {"--slots", "5000"});
  ASSERT_TRUE(server.running());
  const std::string capped = "level=WARN msg=\"Option value too large; capped\" ";
  const std::string shared = "level=WARN msg=\"LLM slots across the endpoints exceed the requests "
                             "allowed at once; shared out\" ";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {{"-ao", "-w", "200000"}, {capped + "option=workers value=200000 using=256"}},
      {{"-p", "50000", "-u", server.url()}, {capped + "option=parallel value=50000 using=256"}},
      {{"-u", server.url()}, {capped + "option=parallel value=5000 using=256"}},
      // The cap holds for the pool: repeats count once, two endpoints share 256.
      {{"-p", "200", "-u", server.url() + "," + server.url() + "/ ," + byName(server.url())},
       {"level=WARN msg=\"LLM endpoint listed more than once; used once\" url=" + server.url() +
            "/",
        shared + "slots=400 using=256"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records.front());
    std::vector<std::string> argv{testing::kestrumBinary(), "-r", testing::kSampleTree, "-db",
                                  "s.bin"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = testing::runProcess(argv, testing::runOptions(dir));
    EXPECT_EQ(r.exitStatus, 0) << testing::tailOf(r.err);
    for (const std::string& record : c.records)
      EXPECT_EQ(countOf(r.err, record), 1u) << record << "\n" << testing::tailOf(r.err);
  }
}

// Connections to two endpoints with 256 slots each, under a limit of 256 open descriptors:
// the workers are held to what the limit leaves room for, beside what the store save needs,
// and every item is answered and saved.
TEST(CountsOutOfBounds, RequestsAcrossEndpointsStayWithinTheDescriptorLimit) {
  if (!fs::exists(kPrlimit)) GTEST_SKIP() << kPrlimit << " is not installed";
  ScopedTempDir dir;
  // Answers that take a while, so that requests pile up: each worker holds its connection.
  testing::StandinProcess server(dir, "standin", {"--slots", "256", "--latency-ms", "500"});
  ASSERT_TRUE(server.running());
  dir.write("tree/grow.c", manyFunctions(300));
  ProcessResult r = testing::runProcess({kPrlimit, "--nofile=256:256", testing::kestrumBinary(),
                                         "-r", dir.file("tree"), "-db", "s.bin", "-p", "256", "-u",
                                         server.url() + "," + byName(server.url())},
                                        testing::runOptions(dir, 600));
  ASSERT_EQ(r.exitStatus, 0) << testing::tailOf(r.err);
  // (256 - 64 kept free) / 3 descriptors per worker.
  EXPECT_EQ(countOf(r.err, "msg=\"Open-file limit leaves room for fewer LLM requests at once; "
                           "capped\" limit=256 using=64"),
            1u)
      << testing::tailOf(r.err);
  EXPECT_EQ(countOf(r.err, "slots=512 using=64"), 1u) << testing::tailOf(r.err);
  EXPECT_FALSE(has(r.err, "level=ERROR")) << testing::tailOf(r.err);
  auto s = testing::loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_EQ(s->Entities->size(), 300u);
  for (const auto& [id, e] : *s->Entities)
    EXPECT_FALSE(e->Phase1Summary.value_or("").empty()) << e->Name;
}

} // namespace
} // namespace kestrum

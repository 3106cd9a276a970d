// Drives the built program through a documentation run against the stand-in server while the
// server misbehaves or the program is killed, then reads the store file and the server's
// request log to check that nothing was lost and nothing was asked twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/records.h"
#include "standin_process.h"
#include "store/manager.h"
#include "support/go_interop.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

using testing::ProcessResult;
using testing::ScopedTempDir;

const std::string kSample = std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/pipeline/sample";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Starts argv with stdout and stderr sent to `outputFile`, without the model environment.
pid_t spawn(const std::vector<std::string>& args, const std::string& cwd,
            const std::string& outputFile) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
  ::unsetenv("OPENAI_API_KEY");
  ::unsetenv("KESTRUM_MODEL_NAME");
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

std::vector<std::string> runArgs(const std::string& url, const std::string& parallel) {
  return {testing::kestrumBinary(), "-r", kSample, "-db", "s.bin", "-u", url, "-p", parallel};
}

ProcessResult document(const ScopedTempDir& dir, const std::string& url,
                       const std::string& parallel) {
  std::vector<std::string> args = runArgs(url, parallel);
  testing::ProcessOptions options;
  options.workingDir = dir.path().string();
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  options.timeout = std::chrono::seconds(120);
  return testing::runProcess(args, options);
}

// One chat request of the log: the first line of its last message names the item and the
// phase ("Write a one-paragraph description of the function twice.", "Refine the summary
// of twice ...", "Write a detailed summary of the file ...").
std::vector<std::string> askedPrompts(const std::string& logPath) {
  std::vector<std::string> prompts;
  std::ifstream in(logPath);
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line);
    if (entry.at("target").get<std::string>().find("/chat/completions") == std::string::npos) {
      continue;
    }
    const auto body = nlohmann::json::parse(entry.at("body").get<std::string>());
    prompts.push_back(body.at("messages").back().at("content").get<std::string>());
  }
  return prompts;
}

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> askedItems(const std::string& logPath) {
  std::vector<std::string> items;
  for (const auto& prompt : askedPrompts(logPath))
    items.push_back(firstLine(prompt));
  return items;
}

Result<records::ProjectStore> loadStore(const std::string& path) {
  auto m = store::Manager::NewManager(path);
  if (!m) return m.error();
  return m->Load();
}

// Every entity refined, every file of an entity summarised, the project audit set.
void expectComplete(const records::ProjectStore& s) {
  ASSERT_TRUE(s.Entities.has_value());
  ASSERT_TRUE(s.FileSummaries.has_value());
  EXPECT_EQ(s.Entities->size(), 8u);
  for (const auto& [id, e] : *s.Entities) {
    if (e->EntityType == "namespace") continue; // documented through its members
    EXPECT_FALSE(e->Phase1Summary.value_or("").empty()) << e->Name;
    EXPECT_FALSE(e->RefinedSummary.value_or("").empty()) << e->Name;
    auto file = s.FileSummaries->find(e->Metadata.Filepath);
    ASSERT_NE(file, s.FileSummaries->end()) << e->Metadata.Filepath;
    EXPECT_FALSE(file->second->Summary.empty()) << e->Metadata.Filepath;
  }
  EXPECT_FALSE(s.Analysis.OverallSummary.empty());
}

// The fault script, one entry per chat request; true where the request gets a fault.
// Pauses between client retries make 503 and 429 costly, so those recover at once; blank
// answers, malformed bodies and the context rejection fail whole items without pauses.
const char* const kFaults =
    "2x status 503\n" // a burst the client outlasts
    "ok\n"
    "status 429\n"
    "ok\n"
    "3x blank\n"     // every query attempt blank: the item fails
    "9x malformed\n" // every attempt of every query malformed: the item fails
    "3x context\n"   // refused for its size (the size learnt from it), refused again when
                     // shrunk, and after the one tighter retry: the item fails
    "blank\n"        // one blank answer, then the retry succeeds
    "ok\n";

std::vector<bool> faultedRequests() {
  std::vector<bool> faulted;
  for (const auto& [count, bad] : std::vector<std::pair<int, bool>>{{2, true},
                                                                    {1, false},
                                                                    {1, true},
                                                                    {1, false},
                                                                    {3, true},
                                                                    {9, true},
                                                                    {3, true},
                                                                    {1, true},
                                                                    {1, false}}) {
    faulted.insert(faulted.end(), count, bad);
  }
  return faulted;
}

TEST(Faults, ASecondRunAsksExactlyForTheItemsTheFirstRunLost) {
  ScopedTempDir dir;
  dir.write("faults", kFaults);
  std::vector<std::string> first, firstPrompts;
  {
    // One slot and one request at a time: the n-th logged request gets the n-th fault.
    testing::StandinProcess server(
        dir, "faulty",
        {"--slots", "1", "--faults", dir.file("faults"), "--request-log", dir.file("first.log")});
    ASSERT_TRUE(server.running());
    ProcessResult r = document(dir, server.url(), "1");
    // Finished, with items that got no answer.
    ASSERT_EQ(r.exitStatus, 3) << r.err;
    EXPECT_TRUE(has(r.err, "level=ERROR msg=\"Prompt exceeds LLM context window\"")) << r.err;
    EXPECT_TRUE(has(r.err, "level=ERROR msg=\"LLM query failed after maximum retries\"")) << r.err;
    EXPECT_TRUE(has(r.err, "level=WARN msg=\"LLM query failed\" entity=")) << r.err;
    EXPECT_FALSE(has(r.err, "msg=\"Documentation complete\"")) << r.err;
    EXPECT_TRUE(has(r.err, "level=WARN msg=\"Documentation incomplete; the same command asks "
                           "the failed items again\" failed=3"))
        << r.err;
    first = askedItems(dir.file("first.log"));
    firstPrompts = askedPrompts(dir.file("first.log"));
  }
  const std::vector<bool> faulted = faultedRequests();
  ASSERT_GT(first.size(), faulted.size());
  std::set<std::string> answered, answeredPrompts, lost;
  for (size_t i = 0; i < first.size(); ++i) {
    if (i >= faulted.size() || !faulted[i]) {
      answered.insert(first[i]);
      answeredPrompts.insert(firstPrompts[i]);
    }
  }
  for (const auto& item : first) {
    if (!answered.count(item)) lost.insert(item);
  }
  // The blank, malformed and context-size items.
  EXPECT_EQ(lost.size(), 3u);
  // Go's gob reader sees the gaps too (the check exits 1 naming them) and, below, none.
  const std::optional<std::string> peer = testing::goProgram("store_peer");
  if (peer) {
    ProcessResult check = testing::runProcess({*peer, "check", dir.file("s.bin")});
    EXPECT_EQ(check.exitStatus, 1) << check.out << check.err;
    EXPECT_TRUE(has(check.out, "entities=8 ")) << check.out;
    EXPECT_TRUE(has(check.out, "missing: ")) << check.out;
  }

  testing::StandinProcess server(dir, "healthy",
                                 {"--slots", "2", "--request-log", dir.file("second.log")});
  ASSERT_TRUE(server.running());
  ProcessResult r = document(dir, server.url(), "2");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const std::vector<std::string> second = askedItems(dir.file("second.log"));
  std::set<std::string> secondSet(second.begin(), second.end());
  EXPECT_EQ(secondSet.size(), second.size()) << "an item asked twice in the resumed run";
  // An answered item is asked again only when its input changed since: a file, folder or
  // neighbour whose prompt now holds an answer the first run lost. A refinement is keyed on its
  // neighbours' first summaries, so one whose neighbour was lost is asked again even where its
  // rendered prompt (which shows refined text) came out the same.
  for (const auto& prompt : askedPrompts(dir.file("second.log"))) {
    if (prompt.starts_with("Refine the summary of ")) continue;
    EXPECT_EQ(answeredPrompts.count(prompt), 0u)
        << "answered in the first run, asked again unchanged: " << firstLine(prompt);
  }
  for (const auto& item : lost)
    EXPECT_EQ(secondSet.count(item), 1u) << "lost in the first run, not asked again: " << item;

  auto s = loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  expectComplete(*s);
  if (peer) {
    ProcessResult check = testing::runProcess({*peer, "check", dir.file("s.bin")});
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    EXPECT_TRUE(has(check.out, "entities=8 without_phase1_summary=0 without_refined_summary=0"))
        << check.out;
  }
  std::printf("faults survived: %zu requests faulted, %zu items lost then completed, "
              "%zu items asked in the second run\n",
              faulted.size(), lost.size(), second.size());
}

// The entities that hold a phase-one summary.
std::set<int64_t> summarised(const records::ProjectStore& s) {
  std::set<int64_t> ids;
  if (!s.Entities) return ids;
  for (const auto& [id, e] : *s.Entities) {
    if (!e->Phase1Summary.value_or("").empty()) ids.insert(id);
  }
  return ids;
}

TEST(Interruption, KillsAtRandomMomentsLoseNothingCommittedAndAResumedRunFinishes) {
  ScopedTempDir dir;
  testing::StandinProcess server(dir, "slow", {"--slots", "2", "--latency-ms", "5"});
  ASSERT_TRUE(server.running());
  std::mt19937 random(20261215);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  std::set<int64_t> kept;
  int kills = 0, finished = 0, partial = 0;
  while (kills < 20 && std::chrono::steady_clock::now() < deadline) {
    const pid_t pid = spawn(runArgs(server.url(), "2"), dir.path().string(), dir.file("runs.out"));
    ASSERT_GT(pid, 0);
    // The window widens with every kill, so the kills reach from start-up to the last phase
    // however fast this machine runs the program.
    std::uniform_int_distribution<int> delayMs(0, 100 + 50 * kills);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++kills;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      ++finished;
    }
    if (!std::filesystem::exists(dir.file("s.bin"))) {
      ASSERT_TRUE(kept.empty()) << "the store file vanished";
      continue;
    }
    auto s = loadStore(dir.file("s.bin"));
    ASSERT_TRUE(s.ok()) << "after kill " << kills << ": " << s.error().message();
    const std::set<int64_t> now = summarised(*s);
    for (int64_t id : kept)
      EXPECT_EQ(now.count(id), 1u) << "entity " << id << " lost its summary after kill " << kills;
    kept.insert(now.begin(), now.end());
    if (WIFSIGNALED(status) && kept.size() < 7) ++partial; // 8 entities, one a namespace
  }
  EXPECT_GE(kills, 20);

  ProcessResult r = document(dir, server.url(), "2");
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  auto s = loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  expectComplete(*s);
  std::printf("kills survived: %d (%d before phase one was complete; runs that finished first: "
              "%d), entities summarised before the final run: %zu\n",
              kills, partial, finished, kept.size());
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits (up to a generous bound) until `done` holds; false if it never did.
template <typename Condition> bool eventually(Condition done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

size_t countStarting(const std::vector<std::string>& items, const std::string& prefix) {
  size_t n = 0;
  for (const auto& item : items)
    n += item.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Waits for pid, the test's own child, with a generous bound; kills it when it does not end.
int waitStatus(pid_t pid) {
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end after the signal";
  }
  return status;
}

// A signal in the middle of phase one: every answer the server gave reaches the store, the
// program says what it saved and ends with 128 + the signal number.
TEST(Signals, TheFirstSignalSavesEveryAnswerAlreadyGiven) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    ScopedTempDir dir;
    const std::string log = dir.file("requests.log");
    testing::StandinProcess server(dir, "slow",
                                   {"--slots", "2", "--latency-ms", "300", "--request-log", log});
    ASSERT_TRUE(server.running());
    const pid_t pid = spawn(runArgs(server.url(), "2"), dir.path().string(), dir.file("run.out"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return askedItems(log).size() >= 3; }));
    ::kill(pid, sig);
    const int status = waitStatus(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    const std::string out = readAll(dir.file("run.out"));
    EXPECT_TRUE(has(out, "msg=\"Interrupted; the store is saved, run the same command again to "
                         "resume\""))
        << out;
    auto s = loadStore(dir.file("s.bin"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    const std::vector<std::string> asked = askedItems(log);
    size_t refined = 0;
    for (const auto& [id, e] : *s->Entities)
      refined += e->RefinedSummary ? 1 : 0;
    EXPECT_EQ(summarised(*s).size(),
              countStarting(asked, "Write a one-paragraph description of the "))
        << out;
    EXPECT_EQ(refined, countStarting(asked, "Refine the summary of ")) << out;
    std::printf("%s after %zu requests: %zu phase-one summaries saved, %zu refined\n",
                sig == SIGINT ? "SIGINT" : "SIGTERM", asked.size(), summarised(*s).size(), refined);
  }
}

// The server takes a minute per answer; a second signal ends the program without waiting.
TEST(Signals, ASecondSignalExitsAtOnce) {
  ScopedTempDir dir;
  const std::string log = dir.file("requests.log");
  testing::StandinProcess server(dir, "stalled",
                                 {"--slots", "1", "--latency-ms", "60000", "--request-log", log});
  ASSERT_TRUE(server.running());
  const pid_t pid = spawn(runArgs(server.url(), "1"), dir.path().string(), dir.file("run.out"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return !askedItems(log).empty(); }));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(eventually(
      [&] { return has(readAll(dir.file("run.out")), "msg=\"Interrupted; starting no new"); }));
  ::kill(pid, SIGINT);
  const int status = waitStatus(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string out = readAll(dir.file("run.out"));
  EXPECT_TRUE(has(out, "msg=\"Second interrupt; exiting at once\" signal=SIGINT")) << out;
  // The store committed before phase one still loads.
  EXPECT_TRUE(loadStore(dir.file("s.bin")).ok());
}

// A linter that never ends is stopped with its whole process group when the run is
// interrupted, and the run still ends with the signal's status.
TEST(Signals, AHangingLinterIsKilledWithTheRun) {
  ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  const std::string tool = dir.file("bin/cppcheck");
  {
    std::ofstream out(tool);
    out << "#!/bin/sh\nsleep 1000 &\necho $! > \"" << dir.file("child.pid") << "\"\nwait\n";
  }
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // Only the stand-in linter and what it uses: no real `go` that would reach for the network.
  std::filesystem::create_symlink("/bin/sleep", dir.path() / "bin" / "sleep");
  const std::string path = dir.file("bin");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("PATH", path.c_str(), 1);
    ::execl("/bin/sh", "sh", "-c",
            ("cd '" + dir.path().string() + "' && exec '" + testing::kestrumBinary() +
             "' -ao -r '" + kSample + "' -db s.bin > run.out 2>&1")
                .c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return !readAll(dir.file("child.pid")).empty(); }));
  const pid_t child = std::stoi(readAll(dir.file("child.pid")));
  ::kill(pid, SIGTERM);
  const int status = waitStatus(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 143) << readAll(dir.file("run.out"));
  // Killed: gone, or a zombie that nobody reaps in this container.
  EXPECT_TRUE(eventually([&] {
    const std::string stat = readAll("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
}

} // namespace
} // namespace kestrum

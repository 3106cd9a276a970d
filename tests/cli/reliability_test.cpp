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
#include "signalled_process.h"
#include "standin_process.h"
#include "store/manager.h"
#include "support/go_interop.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

using testing::eventually;
using testing::ProcessResult;
using testing::readAll;
using testing::ScopedTempDir;
using testing::waitStatus;

const std::string kSample = std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/pipeline/sample";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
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
  EXPECT_EQ(s.Entities->size(), 9u);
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
    "3x malformed\n" // every attempt malformed: the item fails
    "context\n"      // refused for its size (the size learnt from it); the entity's prompt
                     // cannot be made any smaller, so it is not sent again: the item fails
    "blank\n"        // one blank answer, then the retry succeeds
    "ok\n";

std::vector<bool> faultedRequests() {
  std::vector<bool> faulted;
  for (const auto& [count, bad] : std::vector<std::pair<int, bool>>{{2, true},
                                                                    {1, false},
                                                                    {1, true},
                                                                    {1, false},
                                                                    {3, true},
                                                                    {3, true},
                                                                    {1, true},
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
    EXPECT_TRUE(has(check.out, "entities=9 ")) << check.out;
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
  // A prompt reduced to fit the context (the first run learnt a small one from the refusal) may
  // come out the same although its input changed: reuse keys on the prompt rendered whole.
  for (const auto& prompt : askedPrompts(dir.file("second.log"))) {
    if (prompt.starts_with("Refine the summary of ")) continue;
    if (prompt.find("shortened to fit the model's context window") != std::string::npos) continue;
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
    EXPECT_TRUE(has(check.out, "entities=9 without_phase1_summary=0 without_refined_summary=0"))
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
    const pid_t pid =
        testing::spawnLogged(runArgs(server.url(), "2"), dir.path().string(), dir.file("runs.out"));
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

size_t countStarting(const std::vector<std::string>& items, const std::string& prefix) {
  size_t n = 0;
  for (const auto& item : items)
    n += item.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The N of "abandoned_requests=N" in the interrupted run's record of what it saved.
size_t abandonedRequests(const std::string& out) {
  const std::string key = " abandoned_requests=";
  const size_t at = out.find(key);
  return at == std::string::npos ? 0 : std::stoul(out.substr(at + key.size()));
}

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// A Go package of `count` small functions, in its own tree.
std::string writeFunctions(const ScopedTempDir& dir, int count) {
  std::string source = "package many\n";
  for (int i = 0; i < count; ++i) {
    source +=
        "\nfunc F" + std::to_string(i) + "(x int) int { return x * " + std::to_string(i) + " }\n";
  }
  dir.write("tree/many.go", source);
  return dir.file("tree");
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
    const pid_t pid =
        testing::spawnLogged(runArgs(server.url(), "2"), dir.path().string(), dir.file("run.out"));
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
    EXPECT_TRUE(has(out, "Run outcome: phase 1 answered=")) << out;
    auto s = loadStore(dir.file("s.bin"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    const std::vector<std::string> asked = askedItems(log);
    size_t refined = 0;
    for (const auto& [id, e] : *s->Entities)
      refined += e->RefinedSummary ? 1 : 0;
    // Every request was answered and saved, but for those the program stopped waiting for.
    const size_t firstAsked = countStarting(asked, "Write a one-paragraph description of the ");
    const size_t refineAsked = countStarting(asked, "Refine the summary of ");
    EXPECT_LE(summarised(*s).size(), firstAsked) << out;
    EXPECT_LE(refined, refineAsked) << out;
    EXPECT_EQ(summarised(*s).size() + refined + abandonedRequests(out), firstAsked + refineAsked)
        << out;
    std::printf("%s after %zu requests: %zu phase-one summaries saved, %zu refined\n",
                sig == SIGINT ? "SIGINT" : "SIGTERM", asked.size(), summarised(*s).size(), refined);
  }
}

// When the signal comes every worker waits on a request the server never answers: the answers
// given before it are saved all the same, the requests in flight are abandoned, the outcome
// line says so, and the next run asks only what the store lacks.
TEST(Signals, AnswersGivenBeforeTheSignalAreSavedWhileEveryWorkerWaits) {
  ScopedTempDir dir;
  const std::string tree = writeFunctions(dir, 24);
  dir.write("faults", "6x ok\n100x hang\n");
  const std::string log = dir.file("requests.log");
  std::string out;
  {
    testing::StandinProcess server(
        dir, "stalling", {"--slots", "4", "--faults", dir.file("faults"), "--request-log", log});
    ASSERT_TRUE(server.running());
    const pid_t pid = testing::spawnLogged(
        {testing::kestrumBinary(), "-r", tree, "-db", "s.bin", "-u", server.url(), "-p", "4"},
        dir.path().string(), dir.file("run.out"));
    ASSERT_GT(pid, 0);
    // A worker sends its next request only once its item has ended: with ten sent, six were
    // answered and all four workers wait.
    ASSERT_TRUE(eventually([&] { return askedItems(log).size() >= 10; }));
    ASSERT_TRUE(eventually(
        [&] { return countOf(readAll(dir.file("run.out")), "msg=\"Completed entity\"") == 6; }));
    ::kill(pid, SIGINT);
    const int status = waitStatus(pid);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 130);
    out = readAll(dir.file("run.out"));
  }
  EXPECT_EQ(askedItems(log).size(), 10u);
  EXPECT_TRUE(has(out, "msg=\"Interrupted; the store is saved, run the same command again to "
                       "resume\" signal=SIGINT store=s.bin entities=24 summarized=6 "
                       "abandoned_requests=4"))
      << out;
  EXPECT_TRUE(has(out, "Run outcome: phase 1 answered=6 reused=0 failed=0 abandoned=4 "
                       "not_reached=14; phase 2 answered=0 reused=0 failed=0 abandoned=0 "
                       "not_reached=24; phase 3 answered=0 reused=0 failed=0 abandoned=0 "
                       "not_reached=1; phase 4 answered=0 reused=0 failed=0 abandoned=0 "
                       "not_reached=1; phase 5 answered=0 reused=0 failed=0 abandoned=0 "
                       "not_reached=1; store entities=24 summarized=6 refined=0 files=0 folders=0 "
                       "project=0 last_save=ok\n"))
      << out;
  auto s = loadStore(dir.file("s.bin"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(summarised(*s).size(), 6u);

  testing::StandinProcess healthy(dir, "healthy", {"--slots", "4"});
  ASSERT_TRUE(healthy.running());
  testing::ProcessOptions options;
  options.workingDir = dir.path().string();
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  options.timeout = std::chrono::seconds(240);
  ProcessResult resumed = testing::runProcess(
      {testing::kestrumBinary(), "-r", tree, "-db", "s.bin", "-u", healthy.url(), "-p", "4"},
      options);
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  EXPECT_TRUE(has(resumed.out, "Run outcome: phase 1 answered=18 reused=6 failed=0 abandoned=0 "
                               "not_reached=0;"))
      << resumed.out;
}

// The server takes a minute per answer; a second signal ends the program without waiting.
TEST(Signals, ASecondSignalExitsAtOnce) {
  ScopedTempDir dir;
  const std::string log = dir.file("requests.log");
  testing::StandinProcess server(dir, "stalled",
                                 {"--slots", "1", "--latency-ms", "60000", "--request-log", log});
  ASSERT_TRUE(server.running());
  const pid_t pid =
      testing::spawnLogged(runArgs(server.url(), "1"), dir.path().string(), dir.file("run.out"));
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

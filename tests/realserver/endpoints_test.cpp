// kestrum against real llama.cpp servers that differ from the plain one: without the slot
// listing, behind an API key, still loading its model, with fewer slots than requests asked
// for, and two as one pool of which one dies during the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "llama_server.h"
#include "run_support.h"

namespace kestrum {
namespace {

using testing::BackgroundKestrum;
using testing::contains;
using testing::countOf;
using testing::LlamaServer;
using testing::outcome;
using testing::ProcessResult;
using testing::runKestrum;
using testing::ScopedTempDir;

const char kAnswerTimed[] = "total time =";

// Items of the fixture tree per phase: entities twice, files, folders, the audit.
const long kItems[] = {16, 16, 7, 3, 1};

void expectAllAnswered(const ProcessResult& run) {
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  for (int p = 1; p <= 5; ++p) {
    const auto phase = outcome(run.out, "phase " + std::to_string(p));
    EXPECT_EQ(phase.at("answered"), kItems[p - 1]) << "phase " << p << ": " << run.out;
    EXPECT_EQ(phase.at("failed"), 0) << "phase " << p << ": " << run.out;
  }
  EXPECT_TRUE(contains(run.out, "project=1 last_save=ok")) << run.out;
}

// The most requests the server's slots held at once, from its log: each starts with
// "processing task" and ends with "stop processing".
int mostTasksAtOnce(const std::string& log) {
  int now = 0;
  int most = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (contains(line, "processing task")) most = std::max(most, ++now);
    if (contains(line, "stop processing")) --now;
    at = end + 1;
  }
  return most;
}

// llama-server without --slots answers /slots with 501; its /props has the slots and their
// context, and the run asks as many requests at once.
TEST(WithoutSlotListing, TheSlotsComeFromThePropertiesAndTheRunAsksInParallel) {
  ScopedTempDir dir;
  LlamaServer server(dir, "server", {"-np", "4", "-c", "32768", "--no-slots"});
  ASSERT_TRUE(server.ready()) << server.log();
  const ProcessResult run = runKestrum(dir, {"-u", server.url()});
  expectAllAnswered(run);
  EXPECT_TRUE(contains(run.err, "level=INFO msg=\"Auto-detected LLM slots\" url=" + server.url() +
                                    " slots=4 source=/props"))
      << run.err;
  EXPECT_TRUE(contains(run.err, "msg=\"Detected model context size\" tokens=8192")) << run.err;
  EXPECT_FALSE(contains(run.err, "Failed to detect LLM slots")) << run.err;
  const std::string log = server.log();
  EXPECT_GT(mostTasksAtOnce(log), 1) << log;
  EXPECT_LE(mostTasksAtOnce(log), 4) << log;
}

TEST(ApiKey, TheServersKeyProbesTheSlotsAndAnswersEverything) {
  ScopedTempDir dir;
  LlamaServer server(dir, "server", {"-np", "4", "-c", "32768", "--api-key", "key-of-the-server"});
  ASSERT_TRUE(server.ready()) << server.log();
  const ProcessResult run = runKestrum(dir, {"-u", server.url(), "-k", "key-of-the-server"});
  expectAllAnswered(run);
  EXPECT_TRUE(contains(run.err, "msg=\"Auto-detected LLM slots\"")) << run.err;
}

// The probe's 401 is confirmed by the API's own (its model listing): the run ends before
// anything is made, with one error naming the endpoint, its credentials masked.
TEST(ApiKey, AWrongKeyEndsTheRunAtOnceNamingTheEndpoint) {
  ScopedTempDir dir;
  LlamaServer server(dir, "server", {"-np", "4", "-c", "32768", "--api-key", "key-of-the-server"});
  ASSERT_TRUE(server.ready()) << server.log();
  const std::string port = std::to_string(server.port());
  const ProcessResult run = runKestrum(
      dir, {"-u", "http://someone:pass-word@127.0.0.1:" + port + "/v1", "-k", "some-other-key"});
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_EQ(countOf(run.err, "level=ERROR msg=\"LLM endpoint refused the credentials (check "
                             "-k/--api-key or OPENAI_API_KEY); nothing is asked\" url=http://"
                             "[redacted]@127.0.0.1:" +
                                 port + "/v1 error=\"status 401: "),
            1u)
      << run.err;
  EXPECT_TRUE(contains(run.err, "Invalid API Key")) << run.err;
  EXPECT_FALSE(contains(run.err, "only supported by llama-server")) << run.err;
  EXPECT_FALSE(contains(run.err, "pass-word")) << run.err;
  EXPECT_FALSE(contains(run.err, "some-other-key")) << run.err;
  // Nothing was started, and nothing stored.
  EXPECT_FALSE(contains(run.out, "Run outcome:")) << run.out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("s.bin")));
  // The server refused the probe and the model listing, and answered nothing.
  const std::string log = server.log();
  EXPECT_EQ(countOf(log, "unauthorized: Invalid API Key"), 2u) << log;
  EXPECT_EQ(countOf(log, kAnswerTimed), 0u) << log;
}

// The server is held in its loading state (503 "Loading model" to everything but /health)
// until kestrum says that it waits; then it loads, and the run goes on with its slots.
TEST(LoadingServer, TheProbeWaitsForTheModelAndTheRunAnswersEverything) {
  ScopedTempDir dir;
  const std::string release = dir.file("release");
  LlamaServer server(
      dir, "server", {"-np", "4", "-c", "32768"},
      {{std::string("LD_PRELOAD=") + KESTRUM_HOLD_MODEL_LIBRARY,
        std::string("KESTRUM_HOLD_MODEL=") + KESTRUM_TINY_MODEL, "KESTRUM_HOLD_UNTIL=" + release},
       /*waitForModel=*/false});
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_EQ(testing::httpGet(server.port(), "/slots").status, 503) << server.log();
  BackgroundKestrum kestrum(dir, "kestrum", {"-u", server.url()});
  const std::string waiting =
      "level=INFO msg=\"LLM server is loading its model; waiting for it\" url=" + server.url();
  while (kestrum.running() && !contains(kestrum.err(), waiting))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  dir.write("release", "");
  const ProcessResult run = kestrum.wait();
  expectAllAnswered(run);
  EXPECT_EQ(countOf(run.err, waiting), 1u) << run.err;
  EXPECT_EQ(countOf(run.err, "level=INFO msg=\"LLM server has loaded its model\" url=" +
                                 server.url() + " waited="),
            1u)
      << run.err;
  EXPECT_TRUE(contains(run.err, "msg=\"Auto-detected LLM slots\" url=" + server.url() +
                                    " slots=4 source=/slots"))
      << run.err;
}

// -p 8 on a server of 4 slots: one warning; the requests beyond the slots wait in the server's
// queue, and every item is answered.
TEST(MoreRequestsThanSlots, OneWarningAndEveryItemAnswered) {
  ScopedTempDir dir;
  LlamaServer server(dir, "server", {"-np", "4", "-c", "32768"});
  ASSERT_TRUE(server.ready()) << server.log();
  const ProcessResult run = runKestrum(dir, {"-u", server.url(), "-p", "8"});
  expectAllAnswered(run);
  EXPECT_EQ(countOf(run.err, "level=WARN msg=\"More parallel requests than the LLM server has "
                             "slots; the extra requests wait in its queue\" url=" +
                                 server.url() + " parallel=8 slots=4"),
            1u)
      << run.err;
  EXPECT_EQ(countOf(run.err, "More parallel requests"), 1u) << run.err;
  EXPECT_FALSE(contains(run.err, "Auto-detected LLM slots")) << run.err;
}

// The second server is killed once it has answered, with its other slot likely busy; the
// first takes over what was in flight there and everything after.
TEST(TwoServers, OneKilledDuringTheRunLeavesThePoolAndTheOtherAnswersTheRest) {
  ScopedTempDir dir;
  LlamaServer first(dir, "first", {"-np", "2", "-c", "16384"});
  LlamaServer second(dir, "second", {"-np", "2", "-c", "16384"});
  ASSERT_TRUE(first.ready()) << first.log();
  ASSERT_TRUE(second.ready()) << second.log();
  ProcessResult run;
  std::atomic<bool> finished{false};
  std::thread kestrum([&] {
    run = runKestrum(dir, {"-u", first.url() + "," + second.url()});
    finished = true;
  });
  // The server's own log is the sign of an answer given.
  bool answered = false;
  while (!finished && !(answered = contains(second.log(), kAnswerTimed)))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  second.kill();
  kestrum.join();
  ASSERT_TRUE(answered) << "the second server answered nothing before the run ended";
  expectAllAnswered(run);
  EXPECT_TRUE(contains(run.err, "msg=\"LLM endpoint removed from the pool after repeated "
                                "connection failures\" url=" +
                                    second.url()))
      << run.err;
  long items = 0;
  for (long n : kItems)
    items += n;
  EXPECT_GE(countOf(first.log(), kAnswerTimed) + countOf(second.log(), kAnswerTimed),
            static_cast<size_t>(items));
}

} // namespace
} // namespace kestrum

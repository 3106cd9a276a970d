// kestrum against real llama.cpp servers that differ from the plain one: without the slot
// listing, behind an API key, and two as one pool of which one dies during the run.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "llama_server.h"
#include "run_support.h"

namespace kestrum {
namespace {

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

TEST(WithoutSlotListing, RunsOneRequestAtATimeAndAnswersEverything) {
  ScopedTempDir dir;
  LlamaServer server(dir, "server", {"-np", "4", "-c", "32768", "--no-slots"});
  ASSERT_TRUE(server.ready()) << server.log();
  const ProcessResult run = runKestrum(dir, {"-u", server.url()});
  expectAllAnswered(run);
  EXPECT_TRUE(contains(run.err, "msg=\"Failed to detect LLM slots")) << run.err;
}

TEST(ApiKey, TheServersKeyProbesTheSlotsAndAnswersEverything) {
  ScopedTempDir dir;
  LlamaServer server(dir, "server", {"-np", "4", "-c", "32768", "--api-key", "key-of-the-server"});
  ASSERT_TRUE(server.ready()) << server.log();
  const ProcessResult run = runKestrum(dir, {"-u", server.url(), "-k", "key-of-the-server"});
  expectAllAnswered(run);
  EXPECT_TRUE(contains(run.err, "msg=\"Auto-detected LLM slots\"")) << run.err;
}

TEST(ApiKey, AWrongKeyFailsEveryItemAndStoresNoSummary) {
  ScopedTempDir dir;
  LlamaServer server(dir, "server", {"-np", "4", "-c", "32768", "--api-key", "key-of-the-server"});
  ASSERT_TRUE(server.ready()) << server.log();
  const ProcessResult run = runKestrum(dir, {"-u", server.url(), "-k", "some-other-key"});
  EXPECT_EQ(run.exitStatus, 3) << run.err;
  // With no folder summary there is nothing to audit: phase 5 asks nothing.
  for (int p = 1; p <= 5; ++p) {
    const auto phase = outcome(run.out, "phase " + std::to_string(p));
    EXPECT_EQ(phase.at("answered"), 0) << "phase " << p << ": " << run.out;
    EXPECT_EQ(phase.at("failed"), p < 5 ? kItems[p - 1] : 0) << "phase " << p << ": " << run.out;
  }
  EXPECT_TRUE(contains(run.out, "summarized=0 refined=0 files=0 folders=0 project=0")) << run.out;
  EXPECT_TRUE(contains(run.err, "Invalid API Key")) << run.err;
  EXPECT_EQ(countOf(server.log(), kAnswerTimed), 0u);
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

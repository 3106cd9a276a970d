// Drives the built program with several endpoints: stand-in servers of different slot counts
// and addresses that refuse connections. Every item is asked once, a refusing endpoint leaves
// the pool with one error line, and with no endpoint left the run stops with exit status 3.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/endpoint_bounds.h"
#include "standin_process.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum {
namespace {

using testing::ProcessResult;
using testing::ScopedTempDir;

const std::string kSample = std::string(KESTRUM_SOURCE_DIR) + "/tests/fixtures/pipeline/sample";
// Nothing listens on the discard port of the loopback interface.
const std::string kRefusing = "http://127.0.0.1:9/v1";
constexpr const char* kDropRecord =
    "level=ERROR msg=\"LLM endpoint removed from the pool after repeated connection failures\"";

size_t countOf(const std::string& text, const std::string& s) {
  size_t n = 0;
  for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 1))
    ++n;
  return n;
}

ProcessResult runKestrum(const ScopedTempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{testing::kestrumBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.workingDir = dir.path().string();
  options.unsetEnv = {"OPENAI_API_KEY", "KESTRUM_MODEL_NAME"};
  options.timeout = std::chrono::seconds(240);
  return testing::runProcess(argv, options);
}

// Phase-1 chat requests in a stand-in request log.
int entityRequests(const std::string& logPath) {
  int n = 0;
  std::ifstream in(logPath);
  for (std::string line; std::getline(in, line);) {
    const auto entry = nlohmann::json::parse(line);
    if (entry.at("target").get<std::string>().find("/chat/completions") == std::string::npos)
      continue;
    const auto body = nlohmann::json::parse(entry.at("body").get<std::string>());
    const std::string text = body.at("messages").back().at("content").get<std::string>();
    n += text.rfind("Write a one-paragraph description", 0) == 0 ? 1 : 0;
  }
  return n;
}

// The N of "phase 1 answered=N " in the run outcome line.
int answeredInPhaseOne(const std::string& out) {
  const std::string key = "Run outcome: phase 1 answered=";
  const size_t at = out.find(key);
  if (at == std::string::npos) return -1;
  return std::stoi(out.substr(at + key.size()));
}

// A Go package of `count` small functions: enough items that an endpoint which takes its
// share of them is sure to fail five times in a row within the first phase.
std::string writeManyFunctions(const ScopedTempDir& dir, int count) {
  std::string source = "package many\n";
  for (int i = 0; i < count; ++i)
    source +=
        "\nfunc F" + std::to_string(i) + "(x int) int { return x + " + std::to_string(i) + " }\n";
  dir.write("tree/many.go", source);
  return dir.file("tree");
}

TEST(EndpointPool, ARefusingEndpointLeavesThePoolAndTheOthersAnswerEveryItemOnce) {
  ScopedTempDir dir;
  const std::string tree = writeManyFunctions(dir, 40);
  testing::StandinProcess two(dir, "two", {"--slots", "2", "--request-log", dir.file("two.log")});
  testing::StandinProcess one(dir, "one", {"--slots", "1", "--request-log", dir.file("one.log")});
  ASSERT_TRUE(two.running() && one.running());
  // -p left to the probe: each endpoint is asked for its own slots.
  ProcessResult r = runKestrum(
      dir, {"-r", tree, "-db", "s.bin", "-u", two.url() + "," + kRefusing + " , " + one.url()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(countOf(r.err, "msg=\"Documentation complete\""), 1u);
  EXPECT_EQ(countOf(r.err, "msg=\"Auto-detected LLM slots\" url=" + two.url() + " slots=2"), 1u)
      << r.err;
  EXPECT_EQ(countOf(r.err, "msg=\"Auto-detected LLM slots\" url=" + one.url() + " slots=1"), 1u)
      << r.err;
  EXPECT_EQ(countOf(r.err, "msg=\"Failed to detect LLM slots (only supported by "
                           "llama-server/llama.cpp). Defaulting to serial mode. Use -p N to set "
                           "manually.\" url=" +
                               kRefusing),
            1u)
      << r.err;
  EXPECT_EQ(countOf(r.err, kDropRecord), 1u) << r.err;
  EXPECT_EQ(countOf(r.err, kDropRecord + std::string(" url=") + kRefusing + " failures=5"), 1u)
      << r.err;
  EXPECT_EQ(countOf(r.out, "failed=0"), 5u) << r.out;
  const int answered = answeredInPhaseOne(r.out);
  ASSERT_GT(answered, 0) << r.out;
  EXPECT_EQ(entityRequests(dir.file("two.log")) + entityRequests(dir.file("one.log")), answered);
}

TEST(EndpointPool, WithNoEndpointLeftTheRunCommitsStopsAndExitsThree) {
  ScopedTempDir dir;
  ProcessResult r = runKestrum(dir, {"-r", kSample, "-db", "s.bin", "-p", "2", "-u",
                                     kRefusing + "," + "http://127.0.0.1:9/v2"});
  ASSERT_EQ(r.exitStatus, 3) << r.err;
  EXPECT_EQ(countOf(r.err, kDropRecord), 2u) << r.err;
  EXPECT_EQ(countOf(r.err, "level=ERROR msg=\"Every LLM endpoint failed to connect; the run "
                           "stops after this phase\" phase=1 unasked="),
            1u)
      << r.err;
  EXPECT_EQ(countOf(r.err, "msg=\"Documentation incomplete; the same command asks the failed "
                           "items again\""),
            1u)
      << r.err;
  EXPECT_EQ(answeredInPhaseOne(r.out), 0) << r.out;
  // The entities of phase 1 asked of a refusing endpoint failed; the later phases were not
  // started, and say how many items they left.
  EXPECT_EQ(countOf(r.out, "phase 1 answered=0 reused=0 failed=0"), 0u) << r.out;
  EXPECT_EQ(countOf(r.out, "phase 2 answered=0 reused=0 failed=0 abandoned=0 not_reached=8; "
                           "phase 3 answered=0 reused=0 failed=0 abandoned=0 not_reached="),
            1u)
      << r.out;
  EXPECT_EQ(countOf(r.out, "phase 5 answered=0 reused=0 failed=0 abandoned=0 not_reached=1;"), 1u)
      << r.out;
  // The analysis was saved.
  EXPECT_TRUE(std::filesystem::exists(dir.file("s.bin")));
}

TEST(PoolBounds, RepeatedEndpointsCountOnce) {
  EXPECT_EQ(cli::distinctEndpoints({"http://a/v1", "http://b/v1", "http://a/v1/", "http://a/v1",
                                    "http://b/v1//", "http://A/v1"}),
            (std::vector<std::string>{"http://a/v1", "http://b/v1", "http://A/v1"}));
}

// The pool as a whole stays within the total, every endpoint left in it keeps a slot, and none
// gets more than it has.
TEST(PoolBounds, SlotsAreSharedOutWithinTheTotal) {
  const struct {
    std::vector<int64_t> slots;
    int64_t total;
    std::vector<int64_t> want;
  } cases[] = {
      {{4, 2}, 256, {4, 2}},           {{256, 256}, 256, {128, 128}}, {{256, 256}, 64, {32, 32}},
      {{200, 1, 56}, 64, {48, 1, 14}}, {{3, 3, 3}, 2, {1, 1}},        {{0, 1000}, 10, {1, 9}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> endpoints;
    for (size_t i = 0; i < c.slots.size(); ++i)
      endpoints.push_back("http://h" + std::to_string(i) + "/v1");
    std::vector<int64_t> slots = c.slots;
    cli::boundPool(endpoints, slots, c.total);
    EXPECT_EQ(slots, c.want) << c.total;
    EXPECT_EQ(endpoints.size(), slots.size());
    int64_t sum = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      EXPECT_GE(slots[i], 1);
      EXPECT_LE(slots[i], std::max<int64_t>(1, c.slots[i]));
      sum += slots[i];
    }
    EXPECT_LE(sum, c.total);
  }
}

TEST(PoolBounds, TheDescriptorLimitLeavesRoomForTheSave) {
  EXPECT_EQ(cli::requestWorkerLimit(1024), 256);
  EXPECT_EQ(cli::requestWorkerLimit(256), 64);
  EXPECT_EQ(cli::requestWorkerLimit(70), 2);
  EXPECT_EQ(cli::requestWorkerLimit(20), 1);
  EXPECT_EQ(cli::requestWorkerLimit(std::numeric_limits<int64_t>::max()), 256);
}

} // namespace
} // namespace kestrum

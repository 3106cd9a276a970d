// kestrum against a real llama.cpp server: a documentation run answers every item of the
// fixture tree within the server's context (no prompt cut by the server), a second run asks
// nothing, and a dry run beforehand renders as many prompts as the real run asks in each phase
// but the last (a dry run has no folder summaries to audit).
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "llama_server.h"
#include "run_support.h"

namespace kestrum {
namespace {

using testing::contains;
using testing::countOf;
using testing::LlamaServer;
using testing::outcome;
using testing::runKestrum;
using testing::ScopedTempDir;

// The line of the server's timings that it logs for each answer it sends.
const char kAnswerTimed[] = "total time =";

struct Layout {
  const char* name;
  std::vector<std::string> serverArgs;
  // KESTRUM_MAX_ANSWER_TOKENS of the runs; empty: the share of the context kestrum takes by
  // default (a quarter, at least 256 tokens).
  std::string answerTokens = testing::kAnswerTokens;
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

// What a run reports for each phase, 1 to 5.
std::vector<std::map<std::string, long>> phases(const std::string& out) {
  std::vector<std::map<std::string, long>> all;
  for (int p = 1; p <= 5; ++p)
    all.push_back(outcome(out, "phase " + std::to_string(p)));
  return all;
}

void expectWholeStore(const std::string& out) {
  const auto store = outcome(out, "store");
  EXPECT_GT(store.at("entities"), 0) << out;
  EXPECT_EQ(store.at("summarized"), store.at("entities")) << out;
  EXPECT_EQ(store.at("refined"), store.at("entities")) << out;
  EXPECT_EQ(store.at("files"), 7) << out;
  EXPECT_EQ(store.at("folders"), 3) << out;
  EXPECT_EQ(store.at("project"), 1) << out;
  EXPECT_TRUE(contains(out, "last_save=ok")) << out;
}

// The server cut nothing: no prompt refused for its size, no context shifted.
void expectNothingCut(const std::string& log) {
  EXPECT_FALSE(contains(log, "exceeds the available context size")) << log;
  EXPECT_FALSE(contains(log, "context shift")) << log;
  EXPECT_FALSE(contains(log, "truncated = 1")) << log;
}

class Documentation : public ::testing::TestWithParam<Layout> {};

TEST_P(Documentation, AnswersEveryItemThenAsksNothingAgain) {
  ScopedTempDir dir;
  const auto dry = runKestrum(dir, {"--dry-run"});
  ASSERT_EQ(dry.exitStatus, 0) << dry.err;
  const auto rendered = phases(dry.out);

  LlamaServer server(dir, "server", GetParam().serverArgs);
  ASSERT_TRUE(server.ready()) << server.log();
  const auto run = runKestrum(dir, {"-u", server.url()}, GetParam().answerTokens);
  ASSERT_EQ(run.exitStatus, 0) << run.err << server.log();
  EXPECT_TRUE(contains(run.err, "msg=\"Auto-detected LLM slots\"")) << run.err;
  const auto answered = phases(run.out);
  for (size_t p = 0; p < answered.size(); ++p) {
    SCOPED_TRACE("phase " + std::to_string(p + 1));
    const long expected = p + 1 < answered.size() ? rendered[p].at("validated") : 1;
    EXPECT_GT(expected, 0) << dry.out;
    EXPECT_EQ(answered[p].at("answered"), expected) << run.out << dry.out;
    EXPECT_EQ(answered[p].at("failed"), 0) << run.out;
  }
  expectWholeStore(run.out);
  const std::string log = server.log();
  expectNothingCut(log);
  const size_t asked = countOf(log, kAnswerTimed);
  EXPECT_GT(asked, 0u) << log;

  const auto again = runKestrum(dir, {"-u", server.url()}, GetParam().answerTokens);
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  for (const auto& phase : phases(again.out))
    EXPECT_EQ(phase.at("answered"), 0) << again.out;
  expectWholeStore(again.out);
  EXPECT_EQ(countOf(server.log(), kAnswerTimed), asked);
}

INSTANTIATE_TEST_SUITE_P(
    RealServer, Documentation,
    ::testing::Values(
        Layout{"Slots4x8192", {"-np", "4", "-c", "32768"}},
        // The summaries the audit is made from do not fit together here: it is made in parts.
        Layout{"Slots4x2048", {"-np", "4", "-c", "8192"}},
        Layout{"Slots4x2048ContextShift", {"-np", "4", "-c", "8192", "--context-shift"}},
        // The smallest context every phase must fit, with the default answer share (256
        // tokens): the code runs at 2 to 3 bytes per token, below the estimate, so the server
        // counts each prompt before it is sent, and the audit is made in parts.
        Layout{"Slots4x1024", {"-np", "4", "-c", "4096"}, ""},
        Layout{"Slots4x1024ContextShift", {"-np", "4", "-c", "4096", "--context-shift"}, ""}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

} // namespace
} // namespace kestrum

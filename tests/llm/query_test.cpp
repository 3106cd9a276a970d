#include "llm/query.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_format.h"
#include "log_capture.h"
#include "scripted_server.h"
#include "standin.h"

namespace kestrum::llm {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using testing::PauseRecorder;

std::string q(std::string_view s) { return base::logText(s); }

// A stand-in that answers the n-th chat request as the n-th line of `faults` says.
class StandInFixture {
public:
  explicit StandInFixture(const std::string& faults = "", std::string apiKey = "") {
    standin::Options o;
    auto parsed = standin::parseFaultScript(faults);
    EXPECT_TRUE(parsed.ok());
    o.faults = *parsed;
    o.apiKey = std::move(apiKey);
    server = std::make_unique<standin::StandIn>(o);
    EXPECT_TRUE(server->start().ok());
  }
  Client client(PauseRecorder& pauses, const std::string& key = "") const {
    return Client(server->baseUrl(), key, std::make_shared<HttpClient>(), pauses.fn());
  }
  std::unique_ptr<standin::StandIn> server;
};

class QueryLLMTest : public ::testing::Test {
protected:
  PauseRecorder pauses;
};

TEST_F(QueryLLMTest, DryRunAnswersWithoutTheServer) {
  StandInFixture s;
  LogCapture log;
  auto r = queryLLM({true, false}, s.client(pauses), std::string(50000, 'p'), "sys");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "Dry run response: Prompt validated successfully.");
  EXPECT_EQ(r->Reasoning, "");
  EXPECT_EQ(r->RequestJSON, "");
  EXPECT_EQ(*r->Performance, (records::PerformanceMetrics{1000, 100, 0, 0}));
  EXPECT_EQ(s.server->requests(), 0);
  EXPECT_TRUE(log.text().empty()) << log.text();
}

TEST_F(QueryLLMTest, LargePromptWarningPrecedesTheVerboseDryRunRecord) {
  StandInFixture s;
  LogCapture log;
  ASSERT_TRUE(
      queryLLM({true, true, "folder pkg/cache"}, s.client(pauses), std::string(50001, 'p'), "sys")
          .ok());
  // The warning names the item the prompt asks about.
  EXPECT_THAT(log.records(), ElementsAre("level=WARN msg=" +
                                             q("Large prompt detected, may exceed context window") +
                                             " item=\"folder pkg/cache\" prompt_length=50001",
                                         "level=DEBUG msg=" + q("Dry run: prompt validated") +
                                             " system_length=3 prompt_length=50001"));
  EXPECT_EQ(s.server->requests(), 0);
}

TEST_F(QueryLLMTest, LargePromptIsStillSent) {
  StandInFixture s;
  LogCapture log;
  auto r = queryLLM({}, s.client(pauses), std::string(60000, 'p'), "sys");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(s.server->chatRequests(), 1);
  EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(QueryLLMTest, ThreeBlankAnswersFail) {
  StandInFixture s("3x blank\n");
  LogCapture log;
  auto r = queryLLM({}, s.client(pauses), "user prompt", "system prompt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "LLM returned empty response");
  EXPECT_EQ(s.server->chatRequests(), 3);
  const std::string retry = "level=WARN msg=" + q("LLM query attempt failed, retrying");
  EXPECT_THAT(log.records(),
              ElementsAre(retry + " attempt=1 error=" + q("LLM returned empty response"),
                          retry + " attempt=2 error=" + q("LLM returned empty response"),
                          "level=ERROR msg=" + q("LLM query failed after maximum retries") +
                              " error=" + q("LLM returned empty response") + " prompt_preview=" +
                              q("user prompt") + " system_preview=" + q("system prompt")));
}

TEST_F(QueryLLMTest, BlankThenTextSucceedsOnTheSecondAttempt) {
  StandInFixture s("blank\n");
  LogCapture log;
  auto r = queryLLM({}, s.client(pauses), "Summarise the folder pkg and more.", "sys");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->Text.find("The folder"), std::string::npos) << r->Text;
  EXPECT_THAT(log.records(),
              ElementsAre("level=WARN msg=" + q("LLM query attempt failed, retrying") +
                              " attempt=1 error=" + q("LLM returned empty response"),
                          "level=WARN msg=" + q("LLM query succeeded after retry") + " attempt=2"));
}

TEST_F(QueryLLMTest, ContextOverflowStopsAtOnce) {
  StandInFixture s("context\n");
  LogCapture log;
  auto r = queryLLM({}, s.client(pauses), "0123456789", "sys");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "prompt exceeds context window");
  EXPECT_EQ(s.server->chatRequests(), 1);
  EXPECT_TRUE(pauses.millis.empty());
  EXPECT_THAT(log.records(),
              ElementsAre("level=ERROR msg=" + q("Prompt exceeds LLM context window") +
                          " error=" + q("prompt exceeds context window") + " prompt_length=10"));
}

TEST_F(QueryLLMTest, LongTextsAreCutTo200BytesInTheLog) {
  const std::string body(300, 'b');
  StandInFixture s("3x status 404 " + body + "\n");
  const std::string prompt = std::string(250, 'u');
  const std::string system = std::string(201, 's');
  LogCapture log;
  auto r = queryLLM({}, s.client(pauses), prompt, system);
  ASSERT_FALSE(r.ok());
  const std::string error = "status 404: " + body;
  EXPECT_EQ(r.error().message(), error);
  EXPECT_EQ(s.server->chatRequests(), 3);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "level=WARN msg=" + q("LLM query attempt failed, retrying") +
                            " attempt=1 error=" + q(error.substr(0, 200) + "..."));
  EXPECT_EQ(records[2], "level=ERROR msg=" + q("LLM query failed after maximum retries") +
                            " error=" + q(error) + " prompt_preview=" + prompt.substr(0, 200) +
                            "... system_preview=" + system.substr(0, 200) + "...");
}

TEST_F(QueryLLMTest, AtMostNineRequestsPerCall) {
  StandInFixture s("9x status 503 busy\n");
  LogCapture log;
  auto r = queryLLM({}, s.client(pauses), "u", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "status 503: busy");
  EXPECT_EQ(s.server->chatRequests(), 9);
  EXPECT_EQ(pauses.millis,
            (std::vector<int64_t>{2000, 4000, 6000, 2000, 4000, 6000, 2000, 4000, 6000}));
}

TEST_F(QueryLLMTest, AnswerKeepsItsWhiteSpace) {
  testing::ScriptedServer server({testing::answer(R"("  padded answer\n")")});
  Client c(server.baseUrl(), "", std::make_shared<HttpClient>(), pauses.fn());
  auto r = queryLLM({}, c, "u", "s");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "  padded answer\n");
}

TEST_F(QueryLLMTest, ReasoningOnlyCountsAsBlank) {
  StandInFixture s("3x reasoning-only\n");
  LogCapture log;
  ::testing::internal::CaptureStdout();
  auto r = queryLLM({}, s.client(pauses), "u", "s");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "LLM returned empty response");
  // One anomaly print per such reply.
  size_t prints = 0;
  for (size_t p = out.find("DATA ANOMALY"); p != std::string::npos;
       p = out.find("DATA ANOMALY", p + 1)) {
    ++prints;
  }
  EXPECT_EQ(prints, 3u);
}

TEST_F(QueryLLMTest, TheApiKeyNeverReachesTheLog) {
  const std::string key = "sk-SECRET-4242";
  StandInFixture s("", "another-key");
  LogCapture log;
  auto r = queryLLM({}, s.client(pauses, key), "u", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("status 401: ", 0), 0u) << r.error().message();
  // A refused connection as well.
  Client gone("http://127.0.0.1:1/v1", key, std::make_shared<HttpClient>(), pauses.fn());
  auto r2 = queryLLM({}, gone, "u", "s");
  ASSERT_FALSE(r2.ok());
  const std::string all = log.text();
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  EXPECT_EQ(r2.error().message().find("SECRET"), std::string::npos);
}

} // namespace
} // namespace kestrum::llm

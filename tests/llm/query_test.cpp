// The query of the phases over the models of a run: the size warning, the dry run, and the
// pooled model against a stand-in server where what it sends and logs matters.
#include "llm/query.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_format.h"
#include "llm/dry_run_model.h"
#include "llm/pooled_model.h"
#include "scripted_server.h"
#include "standin.h"
#include "support/log_capture.h"

namespace kestrum::llm {
namespace {

using kestrum::testing::LogCapture;
using ::testing::ElementsAre;
using testing::PauseRecorder;
using testing::PooledEndpoint;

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
    // Parses the fault script before starting, so the n-th chat request follows the n-th parsed
    // fault, and the API key, when not empty, is one the server demands of each request.
    server = std::make_unique<standin::StandIn>(o);
    EXPECT_TRUE(server->start().ok());
  }
  std::unique_ptr<standin::StandIn> server;
};

class QueryLLMTest : public ::testing::Test {
protected:
  // The item names what the prompt is about. The large-prompt warning prints it as its item field.
  Result<QueryResult> ask(const ChatModel& model, std::string_view user, std::string_view system,
                          std::string_view item = "") {
    return queryLLM(model, item, {.system = system, .user = user});
  }
  // The pooled model gets pauses.fn(), which only records each requested duration, so retries in
  // these tests do not actually wait.
  PauseRecorder pauses;
};

TEST_F(QueryLLMTest, DryRunAnswersWithoutTheServer) {
  StandInFixture s;
  LogCapture log;
  // At 50000 bytes no warning is logged, while 50001 in the next test warns, which places the size
  // threshold between them. DryRunModel(false) also writes no debug record, so the log stays
  // empty.
  auto r = ask(DryRunModel(false), std::string(50000, 'p'), "sys");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "Dry run response: Prompt validated successfully.");
  EXPECT_EQ(r->Reasoning, "");
  EXPECT_EQ(r->RequestJSON, "");
  // The dry run reports these fixed rates rather than measured ones.
  EXPECT_EQ(*r->Performance, (records::PerformanceMetrics{.PromptTPS = 1000, .NewTPS = 100}));
  // No request reached the server, which shows the dry run never opens a connection.
  EXPECT_EQ(s.server->requests(), 0);
  EXPECT_TRUE(log.text().empty()) << log.text();
}

TEST_F(QueryLLMTest, LargePromptWarningPrecedesTheVerboseDryRunRecord) {
  StandInFixture s;
  LogCapture log;
  // DryRunModel(true) adds the debug record after the warning. system_length=3 is the length of
  // "sys".
  ASSERT_TRUE(ask(DryRunModel(true), std::string(50001, 'p'), "sys", "folder pkg/cache").ok());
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
  PooledEndpoint e(s.server->baseUrl(), pauses);
  // 60000 bytes is above the warning threshold, yet the prompt is still sent once. The single log
  // record is that warning.
  auto r = ask(e.model, std::string(60000, 'p'), "sys");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(s.server->chatRequests(), 1);
  EXPECT_EQ(log.records().size(), 1u);
}

TEST_F(QueryLLMTest, ReasoningOnlyCountsAsBlank) {
  // Three replies carry reasoning but no content. The query counts each as blank, retries, and
  // fails after the third.
  StandInFixture s("3x reasoning-only\n");
  LogCapture log;
  PooledEndpoint e(s.server->baseUrl(), pauses);
  ::testing::internal::CaptureStdout();
  auto r = ask(e.model, "u", "s");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "LLM returned empty response");
  // One anomaly print per such reply.
  size_t prints = 0;
  // Searching again from p + 1 counts every occurrence of the marker in the captured output.
  for (size_t p = out.find("DATA ANOMALY"); p != std::string::npos;
       p = out.find("DATA ANOMALY", p + 1)) {
    ++prints;
  }
  EXPECT_EQ(prints, 3u);
}

TEST_F(QueryLLMTest, TheApiKeyNeverReachesTheLog) {
  const std::string key = "sk-SECRET-4242";
  // The server expects "another-key" and the client sends key, so the first ask ends in a 401.
  StandInFixture s("", "another-key");
  LogCapture log;
  PooledEndpoint e(s.server->baseUrl(), pauses, key);
  auto r = ask(e.model, "u", "s");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests that the message starts with the given prefix.
  EXPECT_EQ(r.error().message().rfind("status 401: ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().code(), ErrorCode::kAuthentication);
  // A refused connection as well.
  PooledEndpoint gone("http://127.0.0.1:1/v1", pauses, key);
  auto r2 = ask(gone.model, "u", "s");
  ASSERT_FALSE(r2.ok());
  const std::string all = log.text();
  EXPECT_FALSE(all.empty());
  // Neither the log text nor the error message may hold any part of the key.
  EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
  EXPECT_EQ(r2.error().message().find("SECRET"), std::string::npos);
}

} // namespace
} // namespace kestrum::llm

// The retry and failover policy against scripted loopback servers: how many exchanges each
// kind of failure gets, the pauses between them (never after the last), moving to another
// endpoint, and what is logged.
#include "llm/pooled_model.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_format.h"
#include "scripted_server.h"
#include "support/log_capture.h"

namespace kestrum::llm {
namespace {

using kestrum::testing::LogCapture;
using testing::answer;
using ::testing::ElementsAre;
using testing::PauseRecorder;
using testing::rawReply;
using testing::reply;
using testing::ScriptedServer;

// Quotes a text as the log formatter writes it, so expected records match whatever escaping the
// formatter applies.
std::string q(std::string_view s) { return base::logText(s); }

// Endpoints at these base URLs (keys "key-0", "key-1", ... when keyed) in one pool whose
// models record their pauses.
struct Pool {
  // Keys are numbered by how many clients exist so far, so the endpoint at index i carries
  // "key-i"; unkeyed, every client gets an empty key string.
  explicit Pool(const std::vector<std::string>& urls, bool keyed = false) {
    for (const auto& url : urls) {
      clients.push_back(
          std::make_shared<Client>(url, keyed ? "key-" + std::to_string(clients.size()) : "",
                                   std::make_shared<HttpClient>()));
    }
    // The pool is built before the models because each model is made over it, and models[i] has
    // endpoint i as its home.
    pool = makePool(clients);
    models = pooledModels(pool, clients, pauses.fn());
  }
  // `at` throws for a home index past the last endpoint rather than asking through another model.
  Result<QueryResult> ask(size_t home = 0, std::string_view user = "u",
                          std::string_view system = "s") {
    return models.at(home)->ask({.system = system, .user = user});
  }
  PauseRecorder pauses;
  std::vector<std::shared_ptr<Client>> clients;
  std::shared_ptr<EndpointPool> pool;
  std::vector<std::shared_ptr<const ChatModel>> models;
};

// A base URL on which nothing listens any more.
std::string goneUrl() {
  // The server is destroyed on return, so connections to this URL fail outright instead of getting
  // an HTTP reply.
  ScriptedServer gone({answer(R"("x")")});
  return gone.baseUrl();
}

// A 400 whose message speaks of the context size, which the client turns into a size refusal that
// is never retried.
const std::string kContextBody =
    R"({"error":{"code":400,"message":"the request exceeds the available context size"}})";

// The header promises 100 bytes but only 11 follow before the connection closes, so reading the
// body fails part way.
std::string cutShort() {
  return "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
         "{\"choices\":";
}

// One scripted scenario: the replies the server gives, and the outcome, exchange count and pauses
// expected.
struct PolicyRow {
  const char* name;
  std::vector<standin::HttpResponse> script; // the last reply repeats
  std::string error;                         // expected message; empty: success
  size_t requests;
  // Milliseconds, in the order the model paused.
  std::vector<int64_t> pauses;
};

// Lets gtest name a failing row by its name instead of dumping its bytes.
void PrintTo(const PolicyRow& c, std::ostream* os) { *os << c.name; }

class PolicyTableTest : public ::testing::TestWithParam<PolicyRow> {};

TEST_P(PolicyTableTest, AttemptsAndPauses) {
  const PolicyRow& row = GetParam();
  ScriptedServer server(row.script);
  LogCapture log;
  Pool p({server.baseUrl()});
  auto r = p.ask();
  if (row.error.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Text, "ok");
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), row.error);
  }
  // Every exchange reaches the one server, so its count is the number of attempts, retries
  // included.
  EXPECT_EQ(server.requestCount(), row.requests);
  EXPECT_EQ(p.pauses.millis, row.pauses);
}

// Unavailable and server errors get three exchanges with pauses of 2000 then 4000 ms, and a rate
// limit pauses before its retry. 404, 401 and a size refusal end after one exchange. Empty
// choices, malformed or cut bodies and blank answers are retried without any pause.
INSTANTIATE_TEST_SUITE_P(
    Rows, PolicyTableTest,
    ::testing::Values(
        // Three exchanges in all, and no pause after the last.
        PolicyRow{"UnavailableThrice", {reply(503, "busy")}, "status 503: busy", 3, {2000, 4000}},
        PolicyRow{"ServerError", {reply(500, "")}, "status 500: ", 3, {2000, 4000}},
        PolicyRow{"RateLimitThenOk", {reply(429, "slow down"), answer(R"("ok")")}, "", 2, {2000}},
        PolicyRow{"NotFoundOnce", {reply(404, "no route")}, "status 404: no route", 1, {}},
        PolicyRow{"UnauthorizedOnce", {reply(401, "no key")}, "status 401: no key", 1, {}},
        PolicyRow{
            "ContextOnce", {reply(400, kContextBody)}, "prompt exceeds context window", 1, {}},
        PolicyRow{"EmptyChoicesThrice", {reply(200, R"({"choices":[]})")}, "empty choices", 3, {}},
        PolicyRow{"MalformedThenOk", {reply(200, "{\"choices\":"), answer(R"("ok")")}, "", 2, {}},
        PolicyRow{"CutBodyThenOk",
                  {rawReply(cutShort(), standin::HttpResponse::Then::Close), answer(R"("ok")")},
                  "",
                  2,
                  {}},
        PolicyRow{"BlankThrice", {answer(R"(" \n ")")}, "LLM returned empty response", 3, {}},
        PolicyRow{"BlankThenOk", {answer(R"("")"), answer(R"("ok")")}, "", 2, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A blank answer is judged on its trimmed text, but a non-blank one is returned exactly as sent.
TEST(PooledModel, AnAnswerKeepsItsWhiteSpace) {
  ScriptedServer server({answer(R"("  padded answer\n")")});
  Pool p({server.baseUrl()});
  auto r = p.ask();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "  padded answer\n");
}

TEST(PooledModel, ALoneUnreachableEndpointIsTriedThriceWithPausesBetween) {
  const std::string url = goneUrl();
  LogCapture log;
  Pool p({url});
  auto r = p.ask();
  ASSERT_FALSE(r.ok());
  // rfind at position 0 checks only that the message starts with the failed POST.
  EXPECT_EQ(r.error().message().rfind("Post \"" + url + "/chat/completions\": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().code(), ErrorCode::kUnreachable);
  EXPECT_EQ(p.pauses.millis, (std::vector<int64_t>{2000, 4000}));
}

// The failure count carries across asks: the first ask makes three failures, the second makes the
// fourth (pausing 2000 ms) and the fifth, which drops the endpoint. The third ask sends nothing
// and fails with the bare message.
TEST(PooledModel, ALoneEndpointIsDroppedAfterFiveFailuresAndCostsNothingAfter) {
  const std::string url = goneUrl();
  LogCapture log;
  Pool p({url});
  ASSERT_FALSE(p.ask().ok());
  EXPECT_TRUE(p.pool->live(0));
  // The fifth failure in a row takes the endpoint out: no pause after it, no attempt later.
  auto second = p.ask();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind(std::string(kNoEndpointLeft) + ": Post \"" + url, 0), 0u)
      << second.error().message();
  EXPECT_EQ(second.error().code(), ErrorCode::kNoEndpointLeft);
  EXPECT_FALSE(p.pool->live(0));
  auto third = p.ask();
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message(), kNoEndpointLeft);
  EXPECT_EQ(third.error().code(), ErrorCode::kNoEndpointLeft);
  EXPECT_EQ(p.pauses.millis, (std::vector<int64_t>{2000, 4000, 2000}));
}

// Endpoint 0 refuses the connection, so the ask moves to endpoint 1 with no pause. One failure is
// far below the limit of five, so endpoint 0 stays live.
TEST(PooledModel, AnAskRefusedByItsEndpointMovesToAnotherAtOnce) {
  ScriptedServer live({answer(R"("from the other")")});
  Pool p({goneUrl(), live.baseUrl()}, true);
  auto r = p.ask(0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "from the other");
  EXPECT_TRUE(p.pauses.millis.empty());
  // Sent as the other endpoint's client sends it: its own key.
  ASSERT_EQ(live.requestCount(), 1u);
  EXPECT_NE(live.requests()[0].raw.find("Authorization: Bearer key-1\r\n"), std::string::npos);
  EXPECT_TRUE(p.pool->live(0)); // one refusal does not drop it
}

// Two WARN records, one per failed attempt that is retried, and one ERROR record carrying previews
// of both prompts.
TEST(PooledModel, ThreeBlankAnswersAreLoggedAsTwoRetriesAndOneFailure) {
  ScriptedServer server({answer(R"("")")});
  LogCapture log;
  Pool p({server.baseUrl()});
  ASSERT_FALSE(p.ask(0, "user prompt", "system prompt").ok());
  const std::string retry = "level=WARN msg=" + q("LLM query attempt failed, retrying");
  EXPECT_THAT(log.records(),
              ElementsAre(retry + " attempt=1 error=" + q("LLM returned empty response"),
                          retry + " attempt=2 error=" + q("LLM returned empty response"),
                          "level=ERROR msg=" + q("LLM query failed after maximum retries") +
                              " error=" + q("LLM returned empty response") + " prompt_preview=" +
                              q("user prompt") + " system_preview=" + q("system prompt")));
}

TEST(PooledModel, ASuccessAfterARetryIsLoggedWithItsAttempt) {
  ScriptedServer server({answer(R"("")"), answer(R"("text")")});
  LogCapture log;
  Pool p({server.baseUrl()});
  ASSERT_TRUE(p.ask().ok());
  EXPECT_THAT(log.records(),
              ElementsAre("level=WARN msg=" + q("LLM query attempt failed, retrying") +
                              " attempt=1 error=" + q("LLM returned empty response"),
                          "level=WARN msg=" + q("LLM query succeeded after retry") + " attempt=2"));
}

// prompt_length counts the bytes of the user prompt, here the ten digits.
TEST(PooledModel, ARefusalForSizeStopsAtOnceWithItsOwnRecord) {
  ScriptedServer server({reply(400, kContextBody)});
  LogCapture log;
  Pool p({server.baseUrl()});
  auto r = p.ask(0, "0123456789");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kContextExceeded);
  EXPECT_THAT(log.records(),
              ElementsAre("level=ERROR msg=" + q("Prompt exceeds LLM context window") +
                          " error=" + q("prompt exceeds context window") + " prompt_length=10"));
}

// The key is the same for every endpoint: one refusal of it closes the whole pool, with one
// record naming the endpoint, and no later ask sends anything.
TEST(PooledModel, ARefusedKeyClosesThePoolAndNothingIsSentAfter) {
  // The second ask starts at the other endpoint, yet it gets the kept refusal back without sending
  // anything.
  ScriptedServer refusing({reply(401, "Invalid API Key")});
  ScriptedServer other({answer(R"("ok")")});
  LogCapture log;
  Pool p({refusing.baseUrl(), other.baseUrl()});
  auto r = p.ask(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "status 401: Invalid API Key");
  EXPECT_EQ(r.error().code(), ErrorCode::kAuthentication);
  auto later = p.ask(1);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "status 401: Invalid API Key");
  EXPECT_EQ(later.error().code(), ErrorCode::kAuthentication);
  EXPECT_EQ(refusing.requestCount(), 1u);
  EXPECT_EQ(other.requestCount(), 0u);
  EXPECT_EQ(p.pool->liveCount(), 0u);
  ASSERT_TRUE(p.pool->refusal());
  EXPECT_EQ(p.pool->refusal()->url, refusing.baseUrl());
  EXPECT_THAT(log.records(),
              ElementsAre("level=ERROR msg=" +
                          q("LLM endpoint refused the credentials (check -k/--api-key or "
                            "OPENAI_API_KEY); no further request is made") +
                          " url=" + refusing.baseUrl() +
                          " error=" + q("status 401: Invalid API Key")));
}

// The error runs 312 bytes and the system prompt 201, so both pass the 200-byte cut. The retry
// record cuts the error and adds "...", while the final record keeps the error whole and cuts only
// the two previews.
TEST(PooledModel, LongTextsAreCutTo200BytesInTheLog) {
  const std::string body(300, 'b');
  ScriptedServer server({reply(503, body)});
  const std::string prompt = std::string(250, 'u');
  const std::string system = std::string(201, 's');
  LogCapture log;
  Pool p({server.baseUrl()});
  auto r = p.ask(0, prompt, system);
  ASSERT_FALSE(r.ok());
  const std::string error = "status 503: " + body;
  EXPECT_EQ(r.error().message(), error);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], "level=WARN msg=" + q("LLM query attempt failed, retrying") +
                            " attempt=1 error=" + q(error.substr(0, 200) + "..."));
  EXPECT_EQ(records[2], "level=ERROR msg=" + q("LLM query failed after maximum retries") +
                            " error=" + q(error) + " prompt_preview=" + prompt.substr(0, 200) +
                            "... system_preview=" + system.substr(0, 200) + "...");
}

} // namespace
} // namespace kestrum::llm

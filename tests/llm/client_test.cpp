/*
 * Tests the LLM chat client against a local scripted HTTP server, which answers with its replies
 * in order and records every request it gets. Most tests build a `Client` through `clientFor` and
 * call `ask`. They then check both the returned result or error and the exact requests the server
 * saw. When a prompt token limit is set, the client first asks `/tokenize` for a count and then
 * sends the chat request. The tests also cover how server failures map to error codes, reply size
 * limits, masking of the key, speed figures and connection reuse. `KESTRUM_MODEL_NAME` and
 * `KESTRUM_MAX_REPLY_BYTES` are cleared around every test so that one test's settings cannot reach
 * the next.
 */
#include "llm/client.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "llm/context_budget.h"
#include "scripted_server.h"
#include "support/log_capture.h"

namespace kestrum::llm {
namespace {

using testing::answer;
using testing::rawReply;
using testing::reply;
using testing::ScriptedServer;

// Base fixture for every test in this file, including the parameterized failure table, so each
// test starts with neither environment variable set.
class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("KESTRUM_MODEL_NAME");
    unsetenv("KESTRUM_MAX_REPLY_BYTES");
  }
  // Cleared again after the test, so a test that stops midway after `setenv` still leaves nothing
  // behind.
  void TearDown() override {
    unsetenv("KESTRUM_MODEL_NAME");
    unsetenv("KESTRUM_MAX_REPLY_BYTES");
  }

  // Each call makes its own `HttpClient` from the given options, so clients made here never share
  // connections. The empty default key means no Authorization header is sent.
  Client clientFor(const std::string& url, const std::string& key = "",
                   HttpClientOptions http = {}) {
    return Client(url, key, std::make_shared<HttpClient>(http));
  }
};

// Sets only the system and user texts: no token limit, so no `/tokenize` request, and no
// `max_tokens` member in the body.
Result<QueryResult> query(const Client& c, std::string_view user = "u",
                          std::string_view system = "s") {
  return c.ask({.system = system, .user = user});
}

// Pins the request byte for byte: the header order, the Host taken from the server's port, a
// Content-Length equal to the body size, and the model "default" when no name was chosen.
TEST_F(ClientTest, SendsExactlyTheDocumentedRequest) {
  ScriptedServer server({answer(R"("hi")")});
  // Trailing slashes of the base URL are dropped before the path is appended.
  Client c = clientFor(server.baseUrl() + "//", "sk-test");
  // The user text holds a quote and a newline, which must come out JSON-escaped as `\"` and `\n`
  // in the body below.
  auto r = query(c, "explain \"x\"\n", "be brief");
  ASSERT_TRUE(r.ok()) << r.error().message();

  const std::string body =
      R"({"model":"default","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":"explain \"x\"\n"}]})";
  const std::string expected =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
      "\r\nContent-Type: application/json\r\n"
      "Authorization: Bearer sk-test\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Only one request, because `query` sets no prompt token limit and nothing is counted first.
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].raw, expected);
  // `RequestJSON` reports exactly the body that went over the wire.
  EXPECT_EQ(r->RequestJSON, body);
  EXPECT_EQ(r->Text, "hi");
}

// A /tokenize reply listing n tokens.
testing::HttpResponse tokens(int n) {
  // Builds the comma-separated list, so `tokens(3)` gives `{"tokens":[0,1,2]}`. The client is
  // expected to count the list's entries, not read their values.
  std::string list;
  for (int i = 0; i < n; ++i)
    list += (i == 0 ? "" : ",") + std::to_string(i);
  return reply(200, R"({"tokens":[)" + list + "]}");
}

// An answer whose usage says the server read `promptTokens`.
testing::HttpResponse answerReading(int promptTokens, const std::string& finish = "stop") {
  // Passing "length" as `finish` marks the answer as cut (see the test at 209). The completion
  // count is fixed at 1 because no test reads it.
  return reply(
      200, R"({"choices":[{"finish_reason":")" + finish +
               R"(","message":{"role":"assistant","content":"ok"}}],"usage":{"prompt_tokens":)" +
               std::to_string(promptTokens) + R"(,"completion_tokens":1}})");
}

// `/tokenize` is requested at the server root, not under the base URL's `/v1`. The counted content
// is the system and user texts joined by a newline, and it carries the same Authorization header
// as the chat request.
TEST_F(ClientTest, APromptWithALimitIsCountedAtTheServersRootThenSentWithItsAnswerLimit) {
  ScriptedServer server({tokens(3), answerReading(50)});
  Client c = clientFor(server.baseUrl(), "sk-test");
  auto r = c.ask(
      {.system = "be brief", .user = "explain", .maxAnswerTokens = 256, .promptTokenLimit = 100});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // `CountedTokens` comes from the `/tokenize` list (3), not from the usage's `prompt_tokens`
  // (50). Since 50 read is not fewer than 3 counted, no cut is reported.
  EXPECT_EQ(r->CountedTokens, 3);
  EXPECT_FALSE(r->AnswerCut);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/tokenize");
  EXPECT_EQ(requests[0].body, R"({"content":"be brief\nexplain"})");
  ASSERT_NE(requests[0].header("Authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(requests[1].target, "/v1/chat/completions");
  EXPECT_EQ(requests[1].body,
            R"({"model":"default","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"explain"}],"max_tokens":256})");
}

TEST_F(ClientTest, APromptCountedOverItsLimitIsRefusedForSizeUnsent) {
  // 12 counted is above the limit of 10, so the ask fails before the chat request. The scripted
  // answer is never consumed.
  ScriptedServer server({tokens(12), answerReading(50)});
  auto r = clientFor(server.baseUrl()).ask({.system = "s", .user = "u", .promptTokenLimit = 10});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kContextExceeded);
  EXPECT_TRUE(isSizeRefusal(r.error()));
  const SizeRefusal refusal = readSizeRefusal(r.error());
  EXPECT_EQ(refusal.promptTokens, 12);
  EXPECT_EQ(refusal.limitTokens, 10);
  EXPECT_EQ(refusal.contextTokens, 0);
  EXPECT_EQ(server.requestCount(), 1u); // the count only: the chat request was not sent
}

TEST_F(ClientTest, AReplyThatReadFewerTokensThanWereCountedIsARefusalForSize) {
  // llama.cpp with its context shift on cut the prompt and answered what was left.
  ScriptedServer server({tokens(1000), answerReading(520)});
  // Only 520 of the 1000 counted tokens were read. `limitTokens` stays 0 because the refusal comes
  // from the reply, not from the check made before sending.
  auto r = clientFor(server.baseUrl()).ask({.system = "s", .user = "u", .promptTokenLimit = 4000});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kContextExceeded);
  const SizeRefusal refusal = readSizeRefusal(r.error());
  EXPECT_EQ(refusal.promptTokens, 1000);
  EXPECT_EQ(refusal.readTokens, 520);
  EXPECT_EQ(refusal.limitTokens, 0);
  EXPECT_NE(r.error().message().find("cut the prompt"), std::string::npos) << r.error().message();

  // The chat template's tokens come on top of the count; a few tokens fewer are the
  // tokenizer joining the texts differently, not a cut.
  for (int read : {1044, 1000, 990}) {
    // A fresh server for each case. A read of 1044 is 44 above the count and 990 is 10 below it,
    // and both count as the whole prompt.
    ScriptedServer whole({tokens(1000), answerReading(read)});
    auto ok =
        clientFor(whole.baseUrl()).ask({.system = "s", .user = "u", .promptTokenLimit = 4000});
    EXPECT_TRUE(ok.ok()) << read << ": " << ok.error().message();
  }
}

TEST_F(ClientTest, AnEndpointWithoutTokenizeIsAskedOnceAndItsPromptsGoOutUncounted) {
  // Each of these statuses tells the client that the endpoint has no `/tokenize`, so it stops
  // asking for counts.
  for (int status : {404, 405, 400, 501}) {
    SCOPED_TRACE(status);
    ScriptedServer server({reply(status, R"({"error":"no"})"), answerReading(50)});
    Client c = clientFor(server.baseUrl());
    for (int i = 0; i < 3; ++i) {
      auto r = c.ask({.system = "s", .user = "u", .promptTokenLimit = 10});
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Without a count the limit of 10 cannot be checked, so the prompt goes out and
      // `CountedTokens` stays 0.
      EXPECT_EQ(r->CountedTokens, 0);
    }
    // A copy shares what the endpoint showed.
    Client copy = c;
    ASSERT_TRUE(copy.ask({.system = "s", .user = "u", .promptTokenLimit = 10}).ok());
    const auto requests = server.requests();
    // One `/tokenize` request, plus three chat requests from `c` and one from its copy, gives 5.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].target, "/tokenize");
    for (size_t i = 1; i < requests.size(); ++i)
      EXPECT_EQ(requests[i].target, "/v1/chat/completions");
  }
}

// A 503 is taken as passing trouble, not absence. The first ask goes out uncounted, and the next
// one asks `/tokenize` again, so the requests run tokenize, chat, tokenize, chat.
TEST_F(ClientTest, ABusyTokenizerIsAskedAgainNextTime) {
  ScriptedServer server({reply(503, "busy"), answerReading(50), tokens(4), answerReading(50)});
  Client c = clientFor(server.baseUrl());
  auto first = c.ask({.system = "s", .user = "u", .promptTokenLimit = 10});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->CountedTokens, 0);
  auto second = c.ask({.system = "s", .user = "u", .promptTokenLimit = 10});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->CountedTokens, 4);
  EXPECT_EQ(server.requests()[2].target, "/tokenize");
}

TEST_F(ClientTest, APromptWithinTheServersOwnLimitByteForByteGoesOutUncounted) {
  // "s\nu" is 3 bytes; a tokenizer adds at most 32 tokens of its own beyond one per byte.
  struct Case {
    int64_t limit;
    bool limitIsServers;
    bool counted;
  };
  // With the server's own limit, 3 bytes plus 32 is 35, which fits a limit of 35 without a count.
  // At 34 it no longer fits, so the prompt is counted. A limit of 4000 that is not the server's
  // own is always counted.
  for (const Case& c : {Case{35, true, false}, Case{34, true, true}, Case{4000, false, true}}) {
    SCOPED_TRACE(::testing::Message() << c.limit << " " << c.limitIsServers);
    // Replies in order: the count's, when it is asked for, then the answer.
    std::vector<testing::HttpResponse> script{answerReading(50)};
    // The count's reply must come first, because the server hands out replies in arrival order.
    if (c.counted) script.insert(script.begin(), tokens(3));
    ScriptedServer server(script);
    auto r = clientFor(server.baseUrl())
                 .ask({.system = "s",
                       .user = "u",
                       .promptTokenLimit = c.limit,
                       .limitIsServers = c.limitIsServers});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->CountedTokens, c.counted ? 3 : 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.counted ? 2u : 1u);
    EXPECT_EQ(requests.front().target, c.counted ? "/tokenize" : "/v1/chat/completions");
  }
}

// Even with no limit, `maxAnswerTokens` is still sent as `max_tokens`.
TEST_F(ClientTest, WithoutALimitNothingIsCounted) {
  ScriptedServer server({answerReading(50)});
  ASSERT_TRUE(
      clientFor(server.baseUrl()).ask({.system = "s", .user = "u", .maxAnswerTokens = 9}).ok());
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_NE(server.requests()[0].body.find(R"("max_tokens":9)"), std::string::npos);
}

// A `finish_reason` of "length" keeps the text and only sets `AnswerCut`, instead of failing the
// ask.
TEST_F(ClientTest, AnAnswerStoppedAtItsLimitIsKeptAndMarked) {
  ScriptedServer server({answerReading(50, "length")});
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->AnswerCut);
  EXPECT_EQ(r->Text, "ok");
}

TEST_F(ClientTest, CachedPromptTokensAreKeptBesideTheWholePrompt) {
  // llama.cpp: 400 tokens from the cache, 100 evaluated in 50 ms.
  ScriptedServer server({answer(
      R"("ok")",
      R"("usage":{"prompt_tokens":500,"completion_tokens":10,"prompt_tokens_details":{"cached_tokens":400}},)"
      R"("timings":{"cache_n":400,"prompt_n":100,"prompt_ms":50,"predicted_n":10,"predicted_ms":100})")});
  // `PromptTPS` is 100 evaluated tokens over 50 ms, which is 2000; `NewTPS` is 10 over 100 ms,
  // which is 100. `PromptTokens` stays the whole 500 from the usage.
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Performance->PromptTokens, 500);
  EXPECT_EQ(r->Performance->CachedTokens, 400);
  EXPECT_EQ(r->Performance->PromptTPS, 2000); // of the 100 evaluated
  EXPECT_EQ(r->Performance->NewTPS, 100);

  // Without timings (OpenAI's API) the cached tokens come from the usage, and the prompt's
  // share of the wall time is spent on the others.
  ScriptedServer openai(
      {answer(
          R"("ok")",
          R"("usage":{"prompt_tokens":40,"completion_tokens":40,"prompt_tokens_details":{"cached_tokens":30}})")},
      std::chrono::milliseconds(30));
  auto o = query(clientFor(openai.baseUrl()));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->Performance->CachedTokens, 30);
  // 40 prompt tokens minus 30 cached leaves 10 read. With the 20/80 split of wall time t, that is
  // 10/(0.2t) = 50/t against 40/(0.8t) = 50/t, a ratio of 1.
  EXPECT_NEAR(o->Performance->PromptTPS / o->Performance->NewTPS, 1.0, 1e-9); // 10 vs 40 tokens
}

TEST_F(ClientTest, AnAnswerLongerThanOneMebibyteIsKeptTruncatedWithAWarning) {
  // Two-byte characters across the cut: it must fall between characters.
  std::string text = "\"";
  // 600000 characters of two bytes each make 1200000 bytes. The limit of 1048576 is even, so the
  // cut falls on a whole character.
  for (int i = 0; i < 600000; ++i)
    text += "\u00e9";
  text += "\"";
  ScriptedServer server({answer(text)});
  // Collects the log output while it is in scope, so the truncation warning can be checked below.
  kestrum::testing::LogCapture log;
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text.size(), size_t{1} << 20);
  EXPECT_EQ(r->Text.substr(r->Text.size() - 2), "\xc3\xa9");
  EXPECT_NE(log.text().find("level=WARN msg=\"Reply text longer than the limit; stored "
                            "truncated\" member=content bytes=1200000 limit=1048576"),
            std::string::npos)
      << log.text();
}

TEST_F(ClientTest, EmptyKeySendsNoAuthorizationHeader) {
  ScriptedServer server({answer(R"("hi")")});
  ASSERT_TRUE(query(clientFor(server.baseUrl())).ok());
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), nullptr);
  // Searching for "uthorization" also catches a header spelled with either case of its first
  // letter.
  EXPECT_EQ(req.raw.find("uthorization"), std::string::npos);
}

// The model name is the client's, whatever the environment says by the time of the request.
TEST_F(ClientTest, TheModelNameIsTheClients) {
  ScriptedServer server({answer(R"("hi")")});
  Client c = clientFor(server.baseUrl());
  ASSERT_TRUE(query(c).ok());
  // The model is changed on the client after construction. The environment value set next must not
  // be read for the request.
  c.Model = "qwen-7b";
  setenv("KESTRUM_MODEL_NAME", "other", 1);
  ASSERT_TRUE(query(c).ok());
  const auto reqs = server.requests();
  EXPECT_EQ(reqs[0].body.rfind(R"({"model":"default",)", 0), 0u) << reqs[0].body;
  EXPECT_EQ(reqs[1].body.rfind(R"({"model":"qwen-7b",)", 0), 0u) << reqs[1].body;
}

// A non-empty chosen name wins. Otherwise a non-empty environment value is used. An empty
// environment value is treated like an unset one and gives "default".
TEST_F(ClientTest, TheModelNameIsTheChosenOneElseTheEnvironmentsElseDefault) {
  const struct {
    const char* chosen;
    const char* env; // null: unset
    const char* name;
  } cases[] = {{"", nullptr, "default"},
               {"", "", "default"},
               {"", "qwen", "qwen"},
               {"tiny-model", "qwen", "tiny-model"},
               {"tiny-model", nullptr, "tiny-model"}};
  for (const auto& c : cases) {
    if (c.env == nullptr) {
      unsetenv("KESTRUM_MODEL_NAME");
    } else {
      setenv("KESTRUM_MODEL_NAME", c.env, 1);
    }
    EXPECT_EQ(settleModelName(c.chosen), c.name) << c.chosen << " / " << (c.env ? c.env : "unset");
  }
}

TEST_F(ClientTest, InvalidUtf8InAPromptIsSentAsReplacementCharacter) {
  ScriptedServer server({answer(R"("hi")")});
  // A lone `\xe9` byte is not valid UTF-8. It is expected in the body as U+FFFD, whose bytes are
  // EF BF BD.
  ASSERT_TRUE(query(clientFor(server.baseUrl()), "caf\xe9!").ok());
  EXPECT_NE(server.requests()[0].body.find("caf\xef\xbf\xbd!"), std::string::npos);
}

// A context-size error in the style of the llama.cpp server. The table sends it with status 400
// and with 503, and both must map to the context error.
const std::string kContextBody =
    R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error"}})";

// One exchange, whatever the reply: the retries are the pooled model's.
struct FailureRow {
  const char* name;
  standin::HttpResponse reply;
  std::string error; // expected message
  ErrorCode code;
};

// gtest uses this overload to print a row by its name in failure messages, instead of dumping its
// bytes.
void PrintTo(const FailureRow& c, std::ostream* os) { *os << c.name; }

// Inherits `ClientTest`, so the parameterized rows get the same environment resets.
class FailureTableTest : public ClientTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureTableTest, OneExchangeAndItsErrorCode) {
  const FailureRow& row = GetParam();
  // A second reply is scripted so that a retry would succeed. A request count of 1 shows that the
  // client made none.
  ScriptedServer server({row.reply, answer(R"("never asked")")});
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), row.error);
  EXPECT_EQ(r.error().code(), row.code);
  EXPECT_EQ(server.requestCount(), 1u);
}

// The OpenAI-style context error, where `code` is a string rather than a status number.
const std::string kOpenAIContextBody =
    R"({"error":{"message":"This model's maximum context length is 4096 tokens.",)"
    R"("code":"context_length_exceeded"}})";

// The rows pin the mapping: context errors map to `kContextExceeded` whatever the status; 401 and
// 403 to `kAuthentication`; 429, 503 and 500 to `kUnavailable`; other 400 and 404 replies to
// `kUnspecified`; a 200 reply of the wrong shape to `kCorrupt`. A bare "null" body counts as empty
// choices.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailureTableTest,
    ::testing::Values(
        FailureRow{"Context400", reply(400, kContextBody), "prompt exceeds context window",
                   ErrorCode::kContextExceeded},
        FailureRow{"Context503", reply(503, kContextBody), "prompt exceeds context window",
                   ErrorCode::kContextExceeded},
        FailureRow{"ContextSizeText", reply(500, "context size exceeded"),
                   "prompt exceeds context window", ErrorCode::kContextExceeded},
        FailureRow{"OpenAIContextLength", reply(400, kOpenAIContextBody),
                   "prompt exceeds context window", ErrorCode::kContextExceeded},
        FailureRow{"NotFound", reply(404, "no route"), "status 404: no route",
                   ErrorCode::kUnspecified},
        FailureRow{"BadRequest", reply(400, "bad"), "status 400: bad", ErrorCode::kUnspecified},
        FailureRow{"Unauthorized", reply(401, "no key"), "status 401: no key",
                   ErrorCode::kAuthentication},
        FailureRow{"Forbidden", reply(403, "not yours"), "status 403: not yours",
                   ErrorCode::kAuthentication},
        FailureRow{"RateLimited", reply(429, "slow down"), "status 429: slow down",
                   ErrorCode::kUnavailable},
        FailureRow{"Unavailable", reply(503, "busy"), "status 503: busy", ErrorCode::kUnavailable},
        FailureRow{"ServerError", reply(500, ""), "status 500: ", ErrorCode::kUnavailable},
        FailureRow{"EmptyChoices", reply(200, R"({"choices":[]})"), "empty choices",
                   ErrorCode::kCorrupt},
        FailureRow{"NullReply", reply(200, "null"), "empty choices", ErrorCode::kCorrupt},
        FailureRow{"WrongType", reply(200, R"({"choices":"x"})"),
                   "invalid JSON reply: member \"choices\" is a string, want array",
                   ErrorCode::kCorrupt}),
    [](const auto& info) { return std::string(info.param.name); });

// An error reply whose text happens to hold the words of a refusal for size is no such
// refusal: the code says what the error is, not its words.
TEST_F(ClientTest, AServerQuotingTheContextWordsInAnotherErrorIsNoRefusalForSize) {
  // The body holds the exact message used for context refusals, yet the 404 status keeps the error
  // `kUnspecified`.
  ScriptedServer server({reply(404, "no route to prompt exceeds context window")});
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kUnspecified);
  EXPECT_FALSE(isSizeRefusal(r.error()));
}

TEST_F(ClientTest, ConnectionRefusedIsUnreachable) {
  // The server is destroyed at the end of the block, so its port is expected to refuse the
  // connection.
  int port;
  {
    ScriptedServer gone({answer(R"("x")")});
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto r = query(clientFor(url));
  ASSERT_FALSE(r.ok());
  // The message starts with the method and the full URL, the base URL with `/chat/completions`
  // appended.
  EXPECT_EQ(r.error().message().rfind("Post \"" + url + "/chat/completions\": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().code(), ErrorCode::kUnreachable);
}

TEST_F(ClientTest, MalformedUrlFailsBeforeSending) {
  // An empty URL, an unclosed IPv6 bracket and a URL without a scheme each fail while the request
  // is built, so they are `kUnspecified` rather than unreachable.
  for (const std::string url : {"", "http://[::1", "localhost:8080/v1"}) {
    auto r = query(clientFor(url));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().message().rfind("failed to create request: ", 0), 0u)
        << r.error().message();
    EXPECT_EQ(r.error().code(), ErrorCode::kUnspecified) << url;
  }
}

TEST_F(ClientTest, OtherSchemesAreRefusedLikeFailedSends) {
  // A URL with a non-HTTP scheme still gets a request built, and then fails as a send, giving the
  // same `Post "..."` message and `kUnreachable`.
  auto r = query(clientFor("file:///etc"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("Post \"file:///etc/chat/completions\": ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(r.error().code(), ErrorCode::kUnreachable);
}

TEST_F(ClientTest, TimingsGiveTheSpeeds) {
  ScriptedServer server({answer(
      R"("ok")",
      R"("usage":{"prompt_tokens":7,"completion_tokens":9},"timings":{"prompt_n":500,"prompt_ms":250,"predicted_n":100,"predicted_ms":2000.0})")});
  // 500 tokens over 250 ms gives 2000 and 100 over 2000 ms gives 50, while the token figures come
  // from the usage (7 and 9), not from `prompt_n` and `predicted_n`.
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->Performance.has_value());
  EXPECT_EQ(r->Performance->PromptTPS, 2000);
  EXPECT_EQ(r->Performance->NewTPS, 50);
  EXPECT_EQ(r->Performance->PromptTokens, 7);
  EXPECT_EQ(r->Performance->NewTokens, 9);
}

TEST_F(ClientTest, ZeroMillisecondTimingsLeaveTheSpeedAtZero) {
  ScriptedServer server(
      {answer(R"("ok")",
              R"("timings":{"prompt_n":500,"prompt_ms":0,"predicted_n":100,"predicted_ms":-1})")});
  // A `prompt_ms` of zero and a negative `predicted_ms` both leave the speed at 0, with no
  // division done.
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Performance->PromptTPS, 0);
  EXPECT_EQ(r->Performance->NewTPS, 0);
}

TEST_F(ClientTest, WithoutTimingsOrUsageAllFiguresAreZero) {
  ScriptedServer server({answer(R"("ok")", R"("timings":null)")}, std::chrono::milliseconds(20));
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_TRUE(r.ok());
  // `Performance` is still present, only with every figure zero. The 20 ms pause gives a nonzero
  // wall time that the split must not use when there are no tokens.
  EXPECT_EQ(*r->Performance, records::PerformanceMetrics{});
}

TEST_F(ClientTest, WithoutTimingsTheWallTimeIsSplitTwentyEighty) {
  ScriptedServer server(
      {answer(R"("ok")", R"("usage":{"prompt_tokens":40,"completion_tokens":40})")},
      std::chrono::milliseconds(30));
  // Equal counts of 40 and 40: 40/(0.2t) against 40/(0.8t) is a ratio of 4.
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_TRUE(r.ok());
  const auto& p = *r->Performance;
  ASSERT_GT(p.NewTPS, 0);
  // Equal token counts: reading the prompt is four times as fast as generating.
  EXPECT_NEAR(p.PromptTPS / p.NewTPS, 4.0, 1e-9);
  // The wall time includes the server's 30 ms pause: 40 tokens / (0.8 * t) < 40 / 0.024.
  EXPECT_LT(p.NewTPS, 40 / (0.8 * 0.030));
}

// The exact prefix printed to stdout before the raw reply. The expected output adds the body and a
// newline after it.
constexpr const char* kAnomaly =
    "\n!!! DATA ANOMALY DETECTED !!!\nReasoning present, but Content is empty.\nRaw JSON: ";

// The raw reply is debug output: printed once per such reply at the debug level, and not at
// all at any other.
TEST_F(ClientTest, ReasoningWithoutContentPrintsTheAnomalyAtTheDebugLevelOnly) {
  const std::string body =
      R"({"choices":[{"message":{"role":"assistant","content":"","reasoning_content":"hmm"}}]})";
  struct Case {
    int level;
    std::string want;
  };
  // Only the debug level prints. Info, error and `kLogLevelNone` print nothing, while the answer
  // is still returned.
  const std::vector<Case> cases = {
      {static_cast<int>(base::LogLevel::kDebug), kAnomaly + body + "\n"},
      {static_cast<int>(base::LogLevel::kInfo), ""},
      {static_cast<int>(base::LogLevel::kError), ""},
      {base::kLogLevelNone, ""},
  };
  for (const Case& c : cases) {
    ScriptedServer server({reply(200, body)});
    // Runs the ask with the logger at the case's level.
    kestrum::testing::LogCapture log(c.level);
    ::testing::internal::CaptureStdout();
    auto r = query(clientFor(server.baseUrl()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Text, "");
    EXPECT_EQ(r->Reasoning, "hmm");
    EXPECT_EQ(out, c.want) << "level " << c.level;
    EXPECT_EQ(server.requestCount(), 1u);
  }
}

// A 5 MiB reasoning-only reply prints its first 64 KiB and says how much it left out. The key
// it quotes across the cut is masked first, so no part of it is printed.
TEST_F(ClientTest, TheAnomalyPrintIsCappedAndMaskedBeforeTheCut) {
  // The filler ends 10 bytes before the 64 KiB cut, so the key's first 10 bytes, "sk-straddl",
  // would fall inside the printed part. "[redacted]" is also 10 bytes, so the masked body's first
  // 64 KiB end exactly on it.
  const std::string key = "sk-straddles-the-cut-42";
  const std::string head = R"({"choices":[{"message":{"content":"","reasoning_content":")";
  const size_t cut = size_t{64} << 10;
  const std::string body = head + std::string(cut - head.size() - 10, 'r') + key +
                           std::string(5 << 20, 'z') + R"("}}]})";
  ScriptedServer server({reply(200, body)});
  kestrum::testing::LogCapture log;
  ::testing::internal::CaptureStdout();
  auto r = query(clientFor(server.baseUrl(), key));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string masked = body;
  masked.replace(masked.find(key), key.size(), "[redacted]");
  // The count of bytes left out is measured on the masked body, after the key has been replaced.
  EXPECT_EQ(out, kAnomaly + masked.substr(0, cut) + "... (" + std::to_string(masked.size() - cut) +
                     " more bytes not shown)\n");
  EXPECT_EQ(out.find("sk-straddl"), std::string::npos);
  EXPECT_EQ(r->Reasoning.find(key), std::string::npos);
  // The stored reasoning carries the mask at the key's place too, not only the printed copy.
  EXPECT_EQ(r->Reasoning.substr(cut - head.size() - 10, 10), "[redacted]");
}

// A server that echoes the request quotes the key, in whatever JSON spelling it chose; the
// answer, the reasoning and the error text carry it masked, though the key was never
// registered for the logger.
TEST_F(ClientTest, AnEchoedKeyIsMaskedInTheAnswerTheReasoningAndTheError) {
  const std::string key = "sk-abc/def+ghi";
  ScriptedServer server(
      {reply(200, R"({"choices":[{"message":{"content":"Bearer sk-abc\/def+ghi or )"
                  R"(sk-abc\\\/def\\u002Bghi","reasoning_content":"sk-abc\u002fdef\u002bghi"}}]})"),
       reply(400, R"({"error":"bad key sk-abc\/def\u002bghi"})")});
  Client c = clientFor(server.baseUrl(), key);
  auto r = query(c);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "Bearer [redacted] or [redacted]");
  EXPECT_EQ(r->Reasoning, "[redacted]");
  auto refused = query(c);
  ASSERT_FALSE(refused.ok());
  // The error message quotes the raw reply body, with the escaped key masked in place.
  EXPECT_EQ(refused.error().message(), R"(status 400: {"error":"bad key [redacted]"})");
}

// The 5 MiB body is read whole (it is below the reply limit); the answer kept is its first
// mebibyte.
TEST_F(ClientTest, HugeReplyIsReadWholeAndItsTextCut) {
  // 5 MiB is below the default 16 MiB reply limit, so the body is read whole and only the stored
  // text is cut to 1 MiB.
  const std::string content(5 << 20, 'z');
  ScriptedServer server({answer("\"" + content + "\"")});
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, content.substr(0, size_t{1} << 20));
}

TEST_F(ClientTest, ReplyAboveTheSizeLimitIsAnError) {
  ScriptedServer server({answer("\"" + std::string(100000, 'z') + "\"")});
  HttpClientOptions http;
  http.maxReplyBytes = 4096;
  // A reply body over `maxReplyBytes` fails as `kIo` and is not retried.
  auto r = query(clientFor(server.baseUrl(), "", http));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reply body larger than 4096 bytes");
  EXPECT_EQ(r.error().code(), ErrorCode::kIo);
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ClientTest, TheReplyLimitIsSixteenMebibytesUnlessTheEnvironmentSetsIt) {
  const size_t byDefault = size_t{16} << 20;
  const struct {
    const char* value; // null: unset
    size_t limit;
  } cases[] = {{nullptr, byDefault}, {"4096", 4096},
               {"", byDefault},      {"0", byDefault},
               {"-1", byDefault},    {"4k", byDefault},
               {" 4096", byDefault}, {"99999999999999999999999", byDefault}};
  // Only a plain positive decimal that fits is used. Empty, zero, negative, suffixed, space-led
  // and overflowing values all fall back to 16 MiB.
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KESTRUM_MAX_REPLY_BYTES");
    } else {
      setenv("KESTRUM_MAX_REPLY_BYTES", c.value, 1);
    }
    EXPECT_EQ(maxReplyBytesFromEnv(), c.limit) << (c.value ? c.value : "unset");
  }
  // A client made for a run takes the limit from the environment.
  setenv("KESTRUM_MAX_REPLY_BYTES", "4096", 1);
  ScriptedServer server({answer("\"" + std::string(100000, 'z') + "\"")});
  // A client built with a timeout value instead of a shared `HttpClient` reads the reply limit
  // from the environment.
  auto r = query(Client(server.baseUrl(), "", 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reply body larger than 4096 bytes");
}

// Splits the body into chunks of 4000 bytes, each led by its size in hex. 3000000 bytes make 750
// chunks of size "fa0", then the final zero chunk.
std::string chunked(const std::string& body) {
  std::string raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 4000) {
    const std::string piece = body.substr(at, 4000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    raw += size + piece + "\r\n";
  }
  return raw + "0\r\n\r\n";
}

// A reply's buffer never grows past the limit: left to double as it fills, a body just under
// the limit would hold a buffer of up to twice that. A stated length is reserved once.
TEST_F(ClientTest, AReplyBodyNeverTakesMoreMemoryThanTheLimit) {
  const std::string body(3'000'000, 'b');
  // The limit is just above the body, so a buffer doubled from a smaller size could go past it.
  const size_t limit = 3'100'000;
  const struct {
    const char* name;
    std::string raw;
    bool inPlace;
  } cases[] = {
      {"chunked", chunked(body), false},
      {"stated length", "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n" + body, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({rawReply(c.raw)});
    // A timeout of 0 means no time limit, and the second field is the reply byte limit.
    HttpClient http(HttpClientOptions{std::chrono::milliseconds(0), limit});
    auto r = http.post(server.baseUrl() + "/chat/completions", {}, "{}");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->bodyError.has_value());
    EXPECT_EQ(r->body, body);
    EXPECT_LE(r->body.capacity(), limit);
    if (c.inPlace) {
      // With a stated length the buffer is reserved once at exactly 3000000 bytes.
      EXPECT_EQ(r->body.capacity(), body.size());
    }
  }
}

TEST_F(ClientTest, InvalidUtf8InAReplyIsADecodeError) {
  // Unlike a prompt, whose invalid bytes are replaced, invalid UTF-8 in a reply fails the decode
  // as `kCorrupt`.
  ScriptedServer server({answer("\"caf\xe9\"")});
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("invalid JSON reply: ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("UTF-8"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().code(), ErrorCode::kCorrupt);
}

// States a Content-Length of 100 but sends only the 11 bytes of `{"choices":`, so the body is
// always short.
std::string cutShort(int status) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"choices\":";
}

TEST_F(ClientTest, ConnectionClosedMidBodyNamesTheReadFailure) {
  // The server closes the connection after the short body, so the read fails with `kIo` and the
  // message "reading reply body: ".
  ScriptedServer server({rawReply(cutShort(200), standin::HttpResponse::Then::Close)});
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("reading reply body: ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().code(), ErrorCode::kIo);
}

TEST_F(ClientTest, ErrorStatusWithACutBodyReportsWhatArrived) {
  // With an error status, the partial body that did arrive becomes the status message, and no read
  // failure is reported.
  ScriptedServer server({rawReply(cutShort(404), standin::HttpResponse::Then::Close)});
  auto r = query(clientFor(server.baseUrl()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "status 404: {\"choices\":");
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(ClientTest, TimeLimitReachedMidBody) {
  // The server keeps the connection open without sending more, so the 300 ms limit runs out while
  // the body is being read.
  ScriptedServer server({rawReply(cutShort(200), standin::HttpResponse::Then::Hang)});
  HttpClientOptions http;
  http.timeout = std::chrono::milliseconds(300);
  auto r = query(clientFor(server.baseUrl(), "", http));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("reading reply body: ", 0), 0u) << r.error().message();
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().code(), ErrorCode::kIo);
}

TEST_F(ClientTest, TimeLimitReachedBeforeTheHeadersIsAFailedSend) {
  // No bytes at all, so the limit runs out before any headers and counts as a failed send,
  // `kUnreachable`, not as `kIo`.
  ScriptedServer server({rawReply("", standin::HttpResponse::Then::Hang)});
  HttpClientOptions http;
  http.timeout = std::chrono::milliseconds(300);
  auto r = query(clientFor(server.baseUrl(), "", http));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().code(), ErrorCode::kUnreachable);
}

TEST_F(ClientTest, TimeoutOfZeroMeansNoLimit) {
  // The server pauses 1300 ms before answering: no limit waits for it, and a one-second limit does
  // not.
  ScriptedServer server({answer(R"("late")")}, std::chrono::milliseconds(1300));
  Client unlimited(server.baseUrl(), "", 0);
  auto r = query(unlimited);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "late");
  // The same reply does not arrive within a one-second limit.
  Client limitedFast(server.baseUrl(), "",
                     std::make_shared<HttpClient>(HttpClientOptions{std::chrono::seconds(1)}));
  auto late = query(limitedFast);
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().message().find("timed out"), std::string::npos);
}

TEST_F(ClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  ScriptedServer server({answer(R"("direct")")});
  // Port 9 on loopback stands for a proxy that would fail the request if it were used.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto r = query(clientFor(server.baseUrl()));
  // Unset before the assertions, so a failed assertion cannot leave the proxy variables set for
  // later tests.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "direct");
}

// The single scripted answer serves all six asks here.
TEST_F(ClientTest, SequentialRequestsReuseOneConnection) {
  ScriptedServer server({answer(R"("ok")")});
  auto http = std::make_shared<HttpClient>();
  Client c(server.baseUrl(), "", http);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(query(c).ok());
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(http->connectionsOpened(), 1);
  // Closed connections give their descriptors back; the next request opens a new one.
  http->closeIdle();
  ASSERT_TRUE(query(c).ok());
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(http->connectionsOpened(), 2);
}

// Four requests at once, twice over (the server answers none of a round before all four have
// come): with room for two kept-alive connections, two of the second round reuse one and two
// open their own; without a limit all four are reused.
TEST_F(ClientTest, NoMoreConnectionsAreKeptForReuseThanAllowed) {
  // A `maxIdleConnections` of 0 means no limit here. Round one opens 4 connections. In round two,
  // with 2 kept, 2 are reused and 2 are opened, giving 6 in all; with no limit all 4 are reused,
  // giving 4.
  for (const size_t kept : {size_t{2}, size_t{0}}) {
    SCOPED_TRACE(kept);
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    standin::HttpServer server([&](const standin::HttpRequest&) {
      std::unique_lock<std::mutex> lock(mu);
      // Arrivals 0 to 3 are round 0 and arrivals 4 to 7 are round 1. Each handler waits until its
      // round's four requests have come, so a round's requests are all in flight at once on four
      // connections.
      const int round = arrived++ / 4;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived >= 4 * (round + 1); });
      return answer(R"("ok")");
    });
    ASSERT_TRUE(server.start(0).ok());
    HttpClientOptions options;
    options.maxIdleConnections = kept;
    auto http = std::make_shared<HttpClient>(options);
    Client c("http://127.0.0.1:" + std::to_string(server.port()) + "/v1", "", http);
    for (int round = 0; round < 2; ++round) {
      std::vector<std::thread> asks;
      for (int i = 0; i < 4; ++i)
        asks.emplace_back([&] { EXPECT_TRUE(query(c).ok()); });
      for (auto& t : asks)
        t.join();
    }
    EXPECT_EQ(http->connectionsOpened(), kept == 0 ? 4 : 6);
    EXPECT_EQ(server.connectionsAccepted(), kept == 0 ? 4 : 6);
  }
}

TEST_F(ClientTest, ErrorRepliesKeepTheConnectionAlive) {
  ScriptedServer server({reply(503, "busy"), reply(503, "busy"), answer(R"("ok")")});
  Client c = clientFor(server.baseUrl());
  EXPECT_FALSE(query(c).ok());
  EXPECT_FALSE(query(c).ok());
  ASSERT_TRUE(query(c).ok());
  // The 503 replies leave the connection open, so all three asks share one connection.
  EXPECT_EQ(server.connections(), 1);
}

} // namespace
} // namespace kestrum::llm

/*
 * Exercises the StandIn server that the client tests talk to: its fault-script parser, the answer
 * text it writes for each prompt kind, and its options for reasoning, API keys, request logs,
 * slots, context limits in tokens or bytes, tokenizing and prompt cutting. Running starts a server
 * from Options. clientOf reaches it through a PooledEndpoint whose pauses are only recorded, so
 * retries show up as extra chat requests without waiting. Direct makes one exchange per ask with
 * no retries. post() writes raw HTTP bytes on its own socket, so malformed UTF-8, odd JSON and odd
 * targets reach the server exactly as given. The last tests run the built program and check its
 * output and option errors.
 */
#include "standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "answer.h"
#include "llm/client.h"
#include "llm/config.h"
#include "llm/context_budget.h"
#include "llm/prompt_render.h"
#include "scripted_server.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kestrum::standin {
namespace {

using llm::Client;
using llm::HttpClient;
using llm::HttpClientOptions;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(FaultScript, ReadsFaultsInOrderWithRepeats) {
  // Comment lines, trailing comments and blank lines are dropped, and "2x" repeats its fault. The
  // seven entries are therefore ok, status, status, context, huge, delay and hang, with index 1
  // and 2 both being the 503.
  auto f = parseFaultScript("# comment\nok\n\n2x status 503 {\"error\":\"busy\"}\ncontext  # "
                            "trailing\nhuge 10\ndelay 5\nhang\n");
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(f->size(), 7u);
  EXPECT_EQ((*f)[0].kind, Fault::Kind::kOk);
  EXPECT_EQ((*f)[1].kind, Fault::Kind::kStatus);
  EXPECT_EQ((*f)[2].status, 503);
  EXPECT_EQ((*f)[2].body, "{\"error\":\"busy\"}");
  EXPECT_EQ((*f)[3].kind, Fault::Kind::kContext);
  EXPECT_EQ((*f)[4].amount, 10);
  EXPECT_EQ((*f)[5].kind, Fault::Kind::kDelay);
  EXPECT_EQ((*f)[6].kind, Fault::Kind::kHang);
}

TEST(FaultScript, RejectsWhatItDoesNotKnow) {
  for (const char* bad :
       {"explode", "status", "status 99", "status abc", "huge", "delay x", "blank now"}) {
    auto f = parseFaultScript(std::string("ok\n") + bad + "\n");
    ASSERT_FALSE(f.ok()) << bad;
    EXPECT_THAT(f.error().message(), HasSubstr("fault script line 2: ")) << bad;
  }
}

// The body spans three lines, which the entity answer below quotes as "spans 3 lines" along with
// its first line.
llm::EntityPromptData entityData() {
  llm::EntityPromptData d;
  d.Context.Target.Name = "Cache.Get";
  d.Context.Target.EntityType = "function";
  d.Context.Target.Signature = "func (c *Cache) Get(k string) int";
  d.Context.Target.Body = "func (c *Cache) Get(k string) int {\n\treturn c.m[k]\n}";
  d.Context.Target.Metadata.Language = "go";
  records::EntityData caller;
  caller.Name = "Handler";
  d.Context.Callers = {caller};
  d.CurrentSummary = "Looks a key up.";
  return d;
}

// The answers quote what the real prompts name.
TEST(Answers, ReadSensiblyForEveryPrompt) {
  const llm::Config cfg = llm::Default();
  auto entity = llm::ExecTemplate(cfg.prompt("entity_summary_prompt"), entityData());
  ASSERT_TRUE(entity.ok());
  // The answer is built from the rendered prompt's name, kind, language, signature, line count and
  // first code line.
  EXPECT_EQ(answerFor(*entity),
            "Cache.Get is a function written in go with the signature \"func (c *Cache) Get(k "
            "string) int\". Its code spans 3 lines and opens with \"func (c *Cache) Get(k string) "
            "int {\". (Summary written by the local stand-in server.)");

  auto refine = llm::ExecTemplate(cfg.prompt("entity_refine_prompt"), entityData());
  ASSERT_TRUE(refine.ok());
  // The refine answer names the callers (Handler), says there are no callees, and repeats the
  // earlier summary.
  EXPECT_EQ(
      answerFor(*refine),
      "Cache.Get is called by Handler and calls no other known entity. Earlier: Looks a key up.");

  records::EntityData a, b;
  a.Name = "Get";
  a.EntityType = "function";
  b.Name = "Cache";
  b.EntityType = "struct";
  auto file = llm::PrepareFileSummaryPrompt(cfg.prompt("file_summary_prompt"), "pkg/cache.go",
                                            {a, b}, "go", {}, "");
  ASSERT_TRUE(file.ok());
  EXPECT_THAT(answerFor(*file),
              HasSubstr("The file pkg/cache.go is written in go and defines 2 entities: Get "
                        "(function) and Cache (struct)."));

  // The fields are folder name, its entries and depth. The answer lists the entries' names and the
  // depth 1.
  llm::FolderPromptData folder{"pkg", {a, b}, 1};
  auto folderPrompt = llm::ExecTemplate(cfg.prompt("folder_summary_prompt"), folder);
  ASSERT_TRUE(folderPrompt.ok());
  EXPECT_EQ(answerFor(*folderPrompt), "The folder pkg (depth 1) holds 2 file(s): Get and Cache.");

  records::AnalysisReport report;
  report.TotalEntities = 9;
  report.TotalFiles = 2;
  // The breakdown is quoted in the form map[go:2], as the expected text below shows.
  report.LanguageBreakdown = std::map<std::string, int64_t>{{"go", 2}};
  auto project = llm::PrepareOverallSummaryPrompt(cfg.prompt("project_kestrum_prompt"), "/src", {},
                                                  {{"pkg", "x"}}, report, {}, "", "", "");
  ASSERT_TRUE(project.ok());
  EXPECT_THAT(
      answerFor(*project),
      HasSubstr("The project at /src holds 9 entities in 2 files and 1 folders (map[go:2])"));

  // "Hello there\nmore" is 11 + 1 + 4 = 16 bytes. Only the first line is quoted.
  EXPECT_EQ(answerFor("Hello there\nmore"),
            "The stand-in server received a prompt of 16 bytes that opens with \"Hello there\".");
}

struct Running {
  // The server starts in the constructor. A failed start is reported with EXPECT, and the object
  // is still built.
  explicit Running(Options o) : server(std::move(o)) { EXPECT_TRUE(server.start().ok()); }
  StandIn server;
};

// The stand-in as the only endpoint of a pool, asked through its pooled model.
llm::testing::PooledEndpoint clientOf(const StandIn& s, llm::testing::PauseRecorder& pauses,
                                      const std::string& key = "",
                                      std::chrono::milliseconds timeout = {}) {
  // A zero timeout is passed through as given. Only the hang and stall rows set 3000 ms, so that a
  // silent server ends the attempt.
  return llm::testing::PooledEndpoint(s.baseUrl(), pauses, key, HttpClientOptions{timeout});
}

// One exchange per ask, straight to the stand-in, for what the stand-in itself does.
struct Direct {
  // A bare Client with its own HttpClient and no pool, so each ask is exactly one request to the
  // server.
  explicit Direct(const StandIn& s) : client(s.baseUrl(), "", std::make_shared<HttpClient>()) {}
  Result<llm::QueryResult> ask(std::string_view user, std::string_view system) const {
    return client.ask({.system = system, .user = user});
  }
  Client client;
};

struct FaultRow {
  const char* name;
  std::string script;
  // When not empty, only this many leading bytes of the error message are compared.
  std::string error;    // expected error text prefix; empty: success
  int64_t chatRequests; // requests the server saw
  std::chrono::milliseconds timeout{0};
};

// Lets gtest print a row by its name in failure messages instead of dumping its bytes.
void PrintTo(const FaultRow& c, std::ostream* os) { *os << c.name; }

class FaultsThroughTheClient : public ::testing::TestWithParam<FaultRow> {};

// A fault hits the first request only; a retried attempt then gets a normal answer.
TEST_P(FaultsThroughTheClient, GiveTheExpectedOutcome) {
  const FaultRow& row = GetParam();
  Options o;
  o.faults = *parseFaultScript(row.script);
  Running s(o);
  llm::testing::PauseRecorder pauses;
  ::testing::internal::CaptureStdout();
  // Stdout is captured only to keep anomaly prints from replies out of the test output.
  auto r = clientOf(s.server, pauses, "", row.timeout).ask("Summarise the folder pkg now.", "sys");
  ::testing::internal::GetCapturedStdout();
  if (row.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().message();
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().substr(0, row.error.size()), row.error) << r.error().message();
  }
  // chatRequests counts every attempt, retries included, which is how each row tells retried
  // faults from final ones.
  EXPECT_EQ(s.server.chatRequests(), row.chatRequests);
}

// Worked rows: "status 429" fails once, and the retry succeeds, giving 2 requests and success. "3x
// status 503 busy" fails all three attempts with "status 503: busy". A 400 or "context" ends after
// 1 request without a retry. Hang and stall rows need the 3000 ms timeout to give up and retry.
INSTANTIATE_TEST_SUITE_P(
    Script, FaultsThroughTheClient,
    ::testing::Values(FaultRow{"Ok", "ok", "", 1}, FaultRow{"RateLimit", "status 429", "", 2},
                      FaultRow{"Unavailable", "3x status 503 busy", "status 503: busy", 3},
                      FaultRow{"BadRequest", "status 400 nope", "status 400: nope", 1},
                      FaultRow{"Context", "context", "prompt exceeds context window", 1},
                      FaultRow{"Malformed", "malformed", "", 2},
                      FaultRow{"MalformedThrice", "3x malformed", "invalid JSON reply: ", 3},
                      FaultRow{"EmptyChoices", "3x empty-choices", "empty choices", 3},
                      FaultRow{"InvalidUtf8", "3x invalid-utf8", "invalid JSON reply: ", 3},
                      FaultRow{"CloseMidBody", "close-mid-body", "", 2},
                      FaultRow{"StallMidBody", "stall-mid-body", "", 2,
                               std::chrono::milliseconds(3000)},
                      FaultRow{"Hang", "hang", "", 2, std::chrono::milliseconds(3000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandIn, BlankReasoningAndHugeAnswers) {
  Options o;
  // Three scripted replies in order. The fourth ask, beyond the script, gets a normal answer.
  o.faults = *parseFaultScript("blank\nreasoning-only\nhuge 300000\n");
  o.reasoning = true;
  Running s(o);
  Direct c(s.server);
  auto blank = c.ask("u", "s");
  ASSERT_TRUE(blank.ok());
  // A blank answer holds only spaces, tabs or newlines.
  EXPECT_EQ(blank->Text.find_first_not_of(" \t\n"), std::string::npos);
  // The capture swallows the debug output of the raw reply and is reset right after, so later asks
  // log as usual.
  auto log = std::make_unique<kestrum::testing::LogCapture>(); // the raw reply is debug output
  ::testing::internal::CaptureStdout();
  auto reasoning = c.ask("u", "s");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("DATA ANOMALY"));
  log.reset();
  ASSERT_TRUE(reasoning.ok());
  EXPECT_EQ(reasoning->Text, "");
  EXPECT_FALSE(reasoning->Reasoning.empty());
  auto huge = c.ask("u", "s");
  ASSERT_TRUE(huge.ok());
  // "huge 300000" yields an answer text of exactly 300000 bytes.
  EXPECT_EQ(huge->Text.size(), 300000u);
  auto normal = c.ask("u", "s");
  ASSERT_TRUE(normal.ok());
  EXPECT_FALSE(normal->Reasoning.empty()); // --reasoning adds it to every answer
  // The stand-in reports llama.cpp timings: 2000 prompt tokens/s, 50 generated tokens/s.
  EXPECT_EQ(normal->Performance->PromptTPS, 2000);
  EXPECT_EQ(normal->Performance->NewTPS, 50);
}

TEST(StandIn, RequiresTheApiKeyAndLogsRequestsWithoutIt) {
  testing::ScopedTempDir dir;
  Options o;
  o.apiKey = "sk-standin";
  // Every request is appended as one JSON line to this file.
  o.requestLog = dir.file("requests.jsonl");
  Running s(o);
  llm::testing::PauseRecorder pauses;
  // No key is sent, so this request is refused with 401 and logged with auth "none".
  auto denied = clientOf(s.server, pauses).ask("u", "s");
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error().message(), HasSubstr("status 401: "));
  auto allowed = clientOf(s.server, pauses, "sk-standin").ask("hello", "s");
  ASSERT_TRUE(allowed.ok()) << allowed.error().message();
  s.server.stop();

  std::ifstream in(o.requestLog);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["auth"], "none");
  EXPECT_EQ(lines[1]["auth"], "valid");
  // The logged body is byte-for-byte the JSON the client sent.
  EXPECT_EQ(lines[1]["body"], allowed->RequestJSON);
  EXPECT_EQ(lines[1]["target"], "/v1/chat/completions");
  // Only header names are logged, in the order the client sent them, so the Authorization value
  // never reaches the file.
  EXPECT_EQ(lines[1]["headers"],
            (nlohmann::json{"Host", "Content-Type", "Authorization", "Content-Length"}));
  // The key's value appears nowhere in the log file.
  EXPECT_EQ(testing::readFile(o.requestLog).find("sk-standin"), std::string::npos);
}

TEST(StandIn, ListsItsSlots) {
  Options o;
  o.slots = 3;
  Running s(o);
  // GET /slots through curl returns one array entry per configured slot.
  auto got = testing::runProcess(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(s.server.port()) + "/slots"});
  ASSERT_EQ(got.exitStatus, 0) << got.err;
  const auto slots = nlohmann::json::parse(got.out);
  ASSERT_TRUE(slots.is_array());
  EXPECT_EQ(slots.size(), 3u);
}

TEST(StandIn, RefusesPromptsBeyondItsContextAsLlamaCppDoes) {
  Options o;
  o.contextTokens = 1000; // one token per four bytes of system and user text
  Running s(o);
  auto slots = testing::runProcess(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(s.server.port()) + "/slots"});
  ASSERT_EQ(slots.exitStatus, 0) << slots.err;
  EXPECT_EQ(nlohmann::json::parse(slots.out)[0]["n_ctx"], 1000);

  llm::testing::PauseRecorder pauses;
  auto c = clientOf(s.server, pauses);
  // 3000 / 4 + 1 + 1 = 752 tokens fit in 1000. With 4000 bytes it would be 1002, which does not
  // fit.
  EXPECT_TRUE(c.ask(std::string(3000, 'u'), "s").ok());
  auto refused = c.ask(std::string(4000, 'u'), "s");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "prompt exceeds context window");
  // readSizeRefusal recovers both counts from the error, so callers can size a smaller prompt.
  const llm::SizeRefusal r = llm::readSizeRefusal(refused.error());
  EXPECT_EQ(r.contextTokens, 1000);
  EXPECT_EQ(r.promptTokens, 1002); // 4000 / 4 + 1 for the user text, 1 for the system text
  EXPECT_EQ(s.server.refusedForSize(), 1);
  EXPECT_EQ(s.server.chatRequests(), 2); // a refusal for size is not retried
}

TEST(StandIn, ByteLimitRefusesLikewise) {
  Options o;
  o.contextBytes = 2000;
  Running s(o);
  llm::testing::PauseRecorder pauses;
  auto c = clientOf(s.server, pauses);
  // 1990 bytes plus the one-byte system text fit within 2000. 2000 plus it do not.
  EXPECT_TRUE(c.ask(std::string(1990, 'u'), "s").ok());
  auto refused = c.ask(std::string(2000, 'u'), "s");
  ASSERT_FALSE(refused.ok());
  // The byte limit is reported in tokens at four bytes each: 2000 / 4 = 500.
  EXPECT_EQ(llm::readSizeRefusal(refused.error()).contextTokens, 500);
}

TEST(StandIn, CountsTokensAndStopsAnswersAtTheirLimit) {
  Options o;
  o.tokenize = true;
  o.wordTokens = true;
  Running s(o);
  Client c(s.server.baseUrl(), "", std::make_shared<HttpClient>());
  // Letters in runs of up to seven, each digit and mark apart, white space free.
  EXPECT_EQ(c.countTokens("The function returns.").value(), 5);
  // 0, x, 1, f, comma, 0, x, 2, a, comma gives 10 tokens.
  EXPECT_EQ(c.countTokens("0x1f, 0x2a,").value(), 10);
  auto r = c.ask({.system = "Be brief.",
                  .user = "hello there",
                  .maxAnswerTokens = 3,
                  .promptTokenLimit = 100});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Text, "The stand-in server");
  EXPECT_TRUE(r->AnswerCut);
  // "Be brief." counts Be, brief and "." and "hello there" counts two words, for 5 in all.
  EXPECT_EQ(r->CountedTokens, 5);
  EXPECT_EQ(r->Performance->PromptTokens, 5); // the usage counts alike

  // Default options serve no /tokenize, and countTokens then reports 0 rather than an error.
  Running plain(Options{});
  Client other(plain.server.baseUrl(), "", std::make_shared<HttpClient>());
  EXPECT_EQ(other.countTokens("anything").value(), 0); // no /tokenize unless asked for
}

TEST(StandIn, CutsAPromptBeyondItsContextAsLlamaCppsContextShiftDid) {
  Options o;
  o.contextTokens = 100;
  o.cutPrompts = true; // and no /tokenize: nothing tells the client
  Running s(o);
  Client c(s.server.baseUrl(), "", std::make_shared<HttpClient>());
  auto r = c.ask({.system = "s", .user = std::string(4000, 'u')});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Performance->PromptTokens, 50); // half the context kept
  EXPECT_EQ(s.server.cutForSize(), 1);
  EXPECT_EQ(s.server.refusedForSize(), 0);
}

TEST(StandIn, RequestsBeyondTheSlotsWait) {
  Options o;
  o.slots = 2;
  // The 50 ms latency keeps the six requests overlapping, so the two-slot limit is actually
  // reached. maxBusy stays between 1 and 2.
  o.latency = std::chrono::milliseconds(50);
  Running s(o);
  Direct c(s.server);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] { ok += c.ask("u", "s").ok() ? 1 : 0; });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LE(s.server.maxBusy(), 2);
  EXPECT_GE(s.server.maxBusy(), 1);
}

// Many requests at once on one Client: each answer belongs to its own prompt, and the
// connections are kept and reused.
TEST(StandIn, ConcurrentQueriesOnOneClientDoNotMix) {
  Options o;
  o.slots = 8;
  Running s(o);
  auto http = std::make_shared<HttpClient>();
  Client c(s.server.baseUrl(), "", http);
  // 8 threads times 25 asks give 200 distinct folder prompts, each with its own name.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string dir = "dir-" + std::to_string(t) + "-" + std::to_string(i);
        const std::string prompt =
            "Summarise the folder " + dir + " and more.\n\nFolder: " + dir + "\nDepth: 1\n";
        auto r = c.ask({.system = "s", .user = prompt});
        // An answer counts only if it starts with its own folder name, so a reply given to another
        // thread's prompt fails the count.
        if (r.ok() && r->Text.find("The folder " + dir + " (depth 1)") == 0) ++good;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // At most one connection per thread on either side shows connections are reused rather than
  // opened per request.
  EXPECT_LE(http->connectionsOpened(), kThreads);
  EXPECT_LE(s.server.connections(), kThreads);
}

struct RawReply {
  int status = 0; // 0: no reply
  std::string body;
};

// POSTs `body` on a connection of its own and reads the reply to its end. Bytes go out as
// given, so a request may hold what no client library would send.
RawReply post(int port, const std::string& target, const std::string& body) {
  RawReply r;
  // SOCK_CLOEXEC keeps the socket from leaking into processes the tests start, such as curl.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only so that a server that stopped answering fails the test rather than stalling it.
  const timeval guard{300, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // On a failed connect the reply keeps status 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return r;
  }
  // Connection: close makes the server end the stream after its reply, so reading until recv
  // returns 0 collects all of it.
  const std::string request = "POST " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string got;
  // A short send skips reading, which leaves got empty and the status at 0.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      got.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t headEnd = got.find("\r\n\r\n");
  // Anything that does not start with an HTTP/1.1 status line and a blank line is treated as no
  // reply.
  if (got.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return r;
  // Offset 9 skips "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
  r.status = std::atoi(got.c_str() + 9);
  r.body = got.substr(headEnd + 4);
  return r;
}

// Built with nlohmann::json, so the body is valid JSON and only the user text varies between
// requests.
std::string chatBody(const std::string& user) {
  return nlohmann::json{
      {"model", "m"},
      {"messages", {{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", user}}}}}
      .dump();
}

// The answer's content; fails the test unless the reply is JSON (which the parser accepts only
// as valid UTF-8) in the shape of a completion.
std::string contentOf(const RawReply& r) {
  EXPECT_EQ(r.status, 200) << r.body;
  // With exceptions off, bad input gives a discarded value instead of throwing, which the check
  // below reports.
  const auto j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << "not JSON or not UTF-8: " << r.body;
  if (j.is_discarded() || !j.contains("choices")) return "";
  return j["choices"][0]["message"]["content"].get<std::string>();
}

// Every prompt the answers quote from, with TEXT where a quoted text goes.
const char* const kQuotingPrompts[] = {
    "TEXT\nmore",
    "Write a one-paragraph description.\nName: TEXT\nKind: function\nLanguage: go\n"
    "Signature: TEXT\n```go\nTEXT\n```\n",
    "Refine the summary of TEXT using what follows.\nCallers:\n- TEXT: x\nCallees:\n- TEXT: y\n"
    "Earlier summary:\nTEXT\n",
    "Write a detailed summary of the file.\nFile: TEXT\nLanguage: c\nEntities: 1\n--- TEXT ---\n",
    "Summarise the folder f.\nFolder: TEXT\nDepth: 1\n--- TEXT ---\n",
    "Audit this project.\nProject root: TEXT\n- Total entities: TEXT\n",
};

// Replaces every TEXT with the same text, so one prompt can quote it in several places.
std::string withText(std::string prompt, const std::string& text) {
  for (size_t at; (at = prompt.find("TEXT")) != std::string::npos;)
    prompt.replace(at, 4, text);
  return prompt;
}

// A quote stops within its 120 bytes at a character boundary, wherever the limit falls inside a
// character of two, three or four bytes; the server keeps one slot through all of them.
TEST(StandInUtf8, QuotesAreCutBetweenCharacters) {
  Options o;
  // With a single slot, any request that failed to release it would stall every later request in
  // the loop.
  o.slots = 1;
  Running s(o);
  for (const std::string ch : {"ß", "€", "𝄞"}) {
    // Padding from 0 to ch.size() - 1 bytes moves the 120-byte limit across every offset inside a
    // character.
    for (size_t pad = 0; pad < ch.size(); ++pad) {
      std::string text(pad, 'a');
      while (text.size() < 200)
        text += ch;
      // The longest prefix of whole characters within 120 bytes. With a 3-byte character and pad 1
      // it is 1 + 119 / 3 * 3 = 118 bytes. With a 4-byte character and pad 2 it is 2 + 118 / 4 * 4
      // = 118.
      const size_t whole = pad + (120 - pad) / ch.size() * ch.size();
      const std::string quote = text.substr(0, whole) + "...";
      for (const char* prompt : kQuotingPrompts) {
        const std::string content = contentOf(
            post(s.server.port(), "/v1/chat/completions", chatBody(withText(prompt, text))));
        EXPECT_THAT(content, HasSubstr(quote)) << prompt << " with " << ch << " after " << pad;
        EXPECT_THAT(content, Not(HasSubstr("\xEF\xBF\xBD"))) << prompt; // U+FFFD
      }
    }
  }
}

struct OddRequest {
  const char* name;
  std::string target;
  std::string body;
  int status;
};

std::string withUser(const std::string& rawJsonText) {
  return R"({"messages":[{"role":"user","content":")" + rawJsonText + R"("}]})";
}

// Each odd request gets an answer (an error status or a clean completion), never a failure of
// the server itself, and the one slot is free again for the next request.
TEST(StandInUtf8, OddRequestsAreAnsweredAndServingGoesOn) {
  testing::ScopedTempDir dir;
  Options o;
  o.slots = 1;
  o.requestLog = dir.file("requests.jsonl");
  Running s(o);
  const std::string chat = "/v1/chat/completions";
  // Invalid UTF-8, non-JSON and empty bodies expect 400. A role or content of the wrong type still
  // gets a 200 completion. An unknown target expects 404.
  const OddRequest rows[] = {
      {"Latin1Byte", chat, withUser("caf\xe9"), 400},
      {"Overlong", chat, withUser("\xc0\xaf"), 400},
      {"EncodedSurrogate", chat, withUser("\xed\xa0\x80"), 400},
      {"CutSequence", chat, withUser("ab\xe2\x82"), 400},
      {"LoneContinuation", chat, withUser("\x80z"), 400},
      {"BeyondUnicode", chat, withUser("\xf5\x80\x80\x80"), 400},
      {"EscapedLoneSurrogate", chat, withUser("\\ud800"), 400},
      {"InvalidModel", chat,
       R"({"model":")"
       "\xff"
       R"(","messages":[]})",
       400},
      {"RoleNotText", chat, R"({"messages":[{"role":5,"content":"x"}]})", 200},
      {"ContentNotText", chat, R"({"messages":[{"role":"user","content":[1]}]})", 200},
      {"NotJson", chat, "caf\xe9 {", 400},
      {"Empty", chat, "", 400},
      {"InvalidTarget", "/v1/\xff\xfe", chatBody("x"), 404},
  };
  for (const OddRequest& row : rows) {
    const RawReply odd = post(s.server.port(), row.target, row.body);
    EXPECT_EQ(odd.status, row.status) << row.name << ": " << odd.body;
    // Error replies must be valid JSON too, not just a status.
    EXPECT_FALSE(nlohmann::json::parse(odd.body, nullptr, false).is_discarded())
        << row.name << ": " << odd.body;
    // After each odd request a normal one must still be answered on the single slot, with the
    // non-ASCII folder name quoted intact.
    const std::string next = contentOf(post(s.server.port(), chat,
                                            chatBody("Summarise the folder Größe.\n"
                                                     "Folder: Größe\nDepth: 1\n")));
    EXPECT_EQ(next, "The folder Größe (depth 1) holds 0 file(s).") << "after " << row.name;
  }
  s.server.stop();
  std::ifstream in(o.requestLog);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines)
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
  // Each row and its follow-up request are logged, two lines per row, and every line must be valid
  // JSON even when the request bytes were not.
  EXPECT_EQ(lines, 2 * static_cast<int>(std::size(rows)));
}

#ifdef KESTRUM_STANDIN_BINARY
TEST(StandInProgram, PrintsItsAddress) {
  testing::ProcessOptions po;
  po.timeout = std::chrono::seconds(2);
  // Port 0 lets the system pick a port. The program serves until killed, so reaching the timeout
  // is the expected outcome.
  auto got = testing::runProcess({KESTRUM_STANDIN_BINARY, "--port", "0", "--slots", "2"}, po);
  EXPECT_TRUE(got.timedOut);
  EXPECT_THAT(got.out, ::testing::StartsWith("kestrum-standin listening on http://127.0.0.1:"));
  EXPECT_THAT(got.out, HasSubstr("/v1\n"));
}

TEST(StandInProgram, RejectsBadOptions) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--slots", "0"},
                                        {"--port", "x"},
                                        {"--faults", "/nonexistent"},
                                        {"--bogus"}}) {
    args.insert(args.begin(), KESTRUM_STANDIN_BINARY);
    auto got = testing::runProcess(args);
    // Each bad option must end the program with exit status 2 and print the usage line on stderr.
    EXPECT_EQ(got.exitStatus, 2) << args[1];
    EXPECT_THAT(got.err, HasSubstr("usage: kestrum-standin")) << args[1];
  }
}
#endif

} // namespace
} // namespace kestrum::standin

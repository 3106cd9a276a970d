/*
 * Tests detectSlots, probeEndpoints and probeSlots against a local HttpServer whose replies each
 * test scripts by path and request count, then checks the returned counts, the paths asked in
 * order and the log lines written. detectSlots gives a slot count or -1. probeSlots asks /slots
 * first and goes on to /props when the listing fails without a refusal. It asks /slots again while
 * the server gives its loading 503. On a 401 or 403 it asks /v1/models with the same key to tell a
 * refused key from a gateway's own refusal.
 */
#include "cli/slot_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/log_capture.h"

namespace kestrum::cli {
namespace {

using kestrum::testing::HttpServer;
using kestrum::testing::LogCapture;

// Only a 503 with this exact body makes probeSlots wait and ask again; a 503 with any other body
// is a plain failure.
const char kLoading[] =
    R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";
// The listing's refusal when it is switched off; with status 501 it sends the probe on to /props
// and is not counted as a refusal.
const char kNoSlots[] = R"({"error":{"code":501,"message":"This server does not support slots )"
                        R"(endpoint. Start it with `--slots`","type":"not_supported_error"}})";
// A 401 body shared by the tests of a refused key.
const char kBadKey[] =
    R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})";

using Reply = HttpServer::Reply;
using Paths = std::vector<std::string>;

// Counts matches, overlapping ones too, because each search starts one past the last match: "aa"
// in "aaa" gives 2 (at 0, then at 1).
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST(DetectSlots, CountsTheObjectsOfTheSlotListing) {
  // Only a JSON array whose elements are all objects, with nothing after it, gives a count. An
  // empty array is -1 rather than 0, as are an array of numbers, an object, trailing text and an
  // empty body.
  const std::pair<const char*, int64_t> cases[] = {
      {R"([{"id":0},{"id":1},{"id":2}])", 3},
      {R"( [ {} ] )", 1},
      {"[]", -1},
      {R"({"slots":3})", -1},
      {"not json", -1},
      {"[1,2]", -1},
      {R"([{"id":0}] trailing)", -1},
      {"", -1},
  };
  for (const auto& [body, expected] : cases) {
    HttpServer server(HttpServer::always(body));
    EXPECT_EQ(detectSlots(server.url("/v1"), "", 5), expected) << body;
  }
}

TEST(DetectSlots, ABodyOverOneMebibyteIsNotBelieved) {
  // Grows "[{}" by ",{}" until the body passes 2^20 + 10 bytes, so it is just over the
  // one-mebibyte limit once closed.
  std::string many = "[{}";
  while (many.size() < (size_t{1} << 20) + 10)
    many += ",{}";
  many += "]";
  HttpServer huge(HttpServer::always(many));
  EXPECT_EQ(detectSlots(huge.url("/v1"), "", 30), -1);
  // Just under the limit is still read.
  HttpServer large(HttpServer::always(many.substr(0, (size_t{1} << 20) - 1000) + "]"));
  // The cut keeps 1048576 - 1000 = 1047576 bytes, and (1047576 - 3) is a multiple of 3, so it ends
  // after a whole element: 1 + 1047573 / 3 = 349192 objects, well over 1000.
  EXPECT_GT(detectSlots(large.url("/v1"), "", 30), 1000);
}

TEST(DetectSlots, AsksForSlotsBesideTheV1LevelWithTheKey) {
  HttpServer server(HttpServer::always("[{}]"));
  // The trailing slashes and the /v1 level are both dropped, so the listing is asked at the root,
  // /slots.
  EXPECT_EQ(detectSlots(server.url("/v1///"), "sekret", 5), 1);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  // rfind from position 0 tests that the request starts with this line.
  EXPECT_EQ(request.rfind("GET /slots HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Authorization: Bearer sekret\r\n"), std::string::npos);
}

TEST(DetectSlots, NoKeyNoAuthorizationAndOtherPathsKept) {
  HttpServer server(HttpServer::always("[{}]"));
  // /api/v1x is not a /v1 level, so the path is kept whole and /slots appended to it.
  EXPECT_EQ(detectSlots(server.url("/api/v1x"), "", 5), 1);
  const std::string request = server.requests().at(0);
  EXPECT_EQ(request.rfind("GET /api/v1x/slots ", 0), 0u) << request;
  // An empty key sends no Authorization header at all.
  EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST(DetectSlots, NoServerOrNoAnswerInTimeIsAFailure) {
  {
    // A server that never answers, with a one-second limit, must give -1 instead of blocking.
    HttpServer silent(HttpServer::silent());
    EXPECT_EQ(detectSlots(silent.url(), "", 1), -1);
  }
  // Nothing is expected to listen on loopback port 1, so the connection fails; an unparsable URL
  // fails the same way.
  EXPECT_EQ(detectSlots("http://127.0.0.1:1", "", 5), -1);
  EXPECT_EQ(detectSlots("::not a url::", "", 5), -1);
}

TEST(ProbeEndpoints, EachEndpointGetsItsOwnCountInOrder) {
  HttpServer four(HttpServer::always("[{},{},{},{}]"));
  HttpServer two(HttpServer::always("[{},{}]"));
  HttpServer broken(HttpServer::always("{}"));
  // Working and failing endpoints mixed: a failure does not stop the others, and results keep the
  // input order and URLs as given.
  const std::vector<std::string> urls{four.url("/v1"), broken.url(), two.url("/v1/"),
                                      "http://127.0.0.1:1"};
  const std::vector<SlotProbe> probes = probeEndpoints(urls, "", 5);
  ASSERT_EQ(probes.size(), 4u);
  const int64_t expected[] = {4, -1, 2, -1};
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].url, urls[i]);
    EXPECT_EQ(probes[i].slots, expected[i]) << urls[i];
  }
}

// llama-server without --slots refuses the listing; its properties have the slots and each
// one's context.
TEST(ProbeSlots, WithoutTheListingTheSlotsAndTheContextComeFromTheProperties) {
  // The handler gets the path and a request count; this one looks only at the path.
  HttpServer server([](const std::string& path, int) -> Reply {
    if (path == "/slots") return {501, kNoSlots};
    if (path == "/props")
      return {200, R"({"total_slots":4,"default_generation_settings":{"n_ctx":8192},"n_ctx":1})"};
    return {404, "{}"};
  });
  const SlotProbe probe = probeSlots(server.url(), "", 5);
  EXPECT_EQ(probe.slots, 4);
  EXPECT_EQ(probe.contextTokens, 8192);
  EXPECT_EQ(probe.source, "/props");
  // The 501 at /slots is not a refusal, so refusedStatus stays 0 and no credentials error is set.
  EXPECT_EQ(probe.refusedStatus, 0);
  EXPECT_FALSE(probe.credentialsRefused);
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/props"}));
}

TEST(ProbeSlots, TheListingWinsAndIsTheOnlyQuestion) {
  HttpServer server([](const std::string& path, int) -> Reply {
    // A listing that answers ends the probe, so /props with its 9 and 8192 is never read; 2048 is
    // both the smaller and the later n_ctx, so either rule passes here.
    if (path == "/slots") return {200, R"([{"n_ctx":4096},{"n_ctx":2048}])"};
    return {200, R"({"total_slots":9,"n_ctx":8192})"};
  });
  const SlotProbe probe = probeSlots(server.url(), "", 5);
  EXPECT_EQ(probe.slots, 2);
  EXPECT_EQ(probe.contextTokens, 2048);
  EXPECT_EQ(probe.source, "/slots");
  EXPECT_EQ(server.paths(), (Paths{"/slots"}));
}

TEST(ProbeSlots, PropertiesWithoutASlotCountGiveTheContextAlone) {
  HttpServer server([](const std::string& path, int) -> Reply {
    if (path == "/slots") return {404, "{}"};
    // A total_slots of 0 is treated as no count: slots stays -1 and source empty, yet n_ctx 2048
    // is still kept.
    return {200, R"({"total_slots":0,"n_ctx":2048})"};
  });
  const SlotProbe probe = probeSlots(server.url(), "", 5);
  EXPECT_EQ(probe.slots, -1);
  EXPECT_EQ(probe.contextTokens, 2048);
  EXPECT_EQ(probe.source, "");
}

// 503 "Loading model" three times, then the listing: asked again after pauses, with one log
// line when the waiting starts and one when it ends.
TEST(ProbeSlots, AServerLoadingItsModelIsAskedAgainUntilItHasLoaded) {
  // Requests 0, 1 and 2 get the loading reply and the fourth gets the listing, which is why four
  // /slots paths are expected.
  HttpServer server([](const std::string&, int n) -> Reply {
    if (n < 3) return {503, kLoading};
    return {200, R"([{"n_ctx":4096},{"n_ctx":4096}])"};
  });
  // Captures Info and above, so both Info lines about the loading are seen.
  LogCapture log(static_cast<int>(base::LogLevel::kInfo));
  // 30 seconds leaves room for the pauses before each of the three retries.
  const SlotProbe probe = probeSlots(server.url(), "", 30);
  EXPECT_EQ(probe.slots, 2);
  EXPECT_EQ(probe.contextTokens, 4096);
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/slots", "/slots", "/slots"}));
  const std::string text = log.text();
  EXPECT_EQ(countOf(text, "level=INFO msg=\"LLM server is loading its model; waiting for "
                          "it\" url=" +
                              server.url() + "\n"),
            1u)
      << text;
  // The waited= value depends on timing, so only the text before it is matched.
  EXPECT_EQ(countOf(text, "level=INFO msg=\"LLM server has loaded its model\" url=" + server.url() +
                              " waited="),
            1u)
      << text;
}

// The waiting is bounded by the time limit; the properties are not asked after it.
TEST(ProbeSlots, AServerThatStaysLoadingIsGivenUpAtTheTimeLimit) {
  HttpServer server([](const std::string&, int) -> Reply { return {503, kLoading}; });
  LogCapture log(static_cast<int>(base::LogLevel::kInfo));
  // With one second and a server that never loads, the probe must give up at the limit.
  const SlotProbe probe = probeSlots(server.url(), "", 1);
  EXPECT_EQ(probe.slots, -1);
  const Paths paths = server.paths();
  // At least one retry happened before the limit.
  EXPECT_GE(paths.size(), 2u);
  // Every request went to /slots, so no /props request follows the giving up.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/slots"), static_cast<long>(paths.size()));
  EXPECT_EQ(countOf(log.text(), "level=WARN msg=\"LLM server still loading its model; "
                                "slot probe given up\" url=" +
                                    server.url() + " waited="),
            1u)
      << log.text();
}

// Only llama.cpp's loading reply is waited for; another 503 is a failed probe.
TEST(ProbeSlots, AnotherUnavailableReplyIsNotWaitedFor) {
  // Any other 503 body fails at /slots at once, and /props is then asked once, as after other
  // listing failures.
  HttpServer server([](const std::string&, int) -> Reply { return {503, "busy"}; });
  LogCapture log(static_cast<int>(base::LogLevel::kInfo));
  EXPECT_EQ(probeSlots(server.url(), "", 5).slots, -1);
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/props"}));
  EXPECT_EQ(countOf(log.text(), "loading"), 0u) << log.text();
}

// A 401 to the probe and to the API's model listing: the key is refused, and the error says
// so with the server's words, the key masked where the server repeats it.
TEST(ProbeSlots, AKeyRefusedByTheApiTooIsACredentialsProblem) {
  HttpServer server([](const std::string& path, int) -> Reply {
    // The /v1/models reply repeats the key, which the error must show masked.
    return {401, path == "/slots" ? std::string(kBadKey) : "bad key sekret-key-1234"};
  });
  const SlotProbe probe = probeSlots(server.url(), "sekret-key-1234", 5);
  EXPECT_EQ(probe.slots, -1);
  EXPECT_EQ(probe.refusedStatus, 401);
  ASSERT_TRUE(probe.credentialsRefused);
  // The message is built from the /v1/models status and body, with the key replaced by [redacted].
  EXPECT_EQ(probe.credentialsRefused->message(), "status 401: bad key [redacted]");
  EXPECT_EQ(probe.credentialsRefused->code(), ErrorCode::kAuthentication);
  // After the 401 at /slots, /v1/models is asked to see whether the API refuses the key too;
  // /props is not asked.
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/v1/models"}));
  // Every request, the /v1/models check included, carries the key.
  for (const std::string& request : server.requests())
    EXPECT_NE(request.find("Authorization: Bearer sekret-key-1234\r\n"), std::string::npos);
}

// A gateway that keeps its own paths from a key its API takes: the probe fails, the key is
// not called wrong, and the properties are not asked.
TEST(ProbeSlots, AKeyTheApiTakesIsNotACredentialsProblem) {
  HttpServer server([](const std::string& path, int) -> Reply {
    // The API takes the key, so the 403 at /slots is the gateway's own rule and not a wrong key.
    if (path == "/v1/models") return {200, R"({"data":[]})"};
    return {403, "forbidden"};
  });
  const SlotProbe probe = probeSlots(server.url(), "key", 5);
  EXPECT_EQ(probe.slots, -1);
  EXPECT_EQ(probe.refusedStatus, 403);
  EXPECT_FALSE(probe.credentialsRefused);
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/v1/models"}));
}

// /props behind the key while /slots is off, as llama-server without --slots has it.
TEST(ProbeSlots, ARefusalOfThePropertiesCountsToo) {
  HttpServer server([](const std::string& path, int) -> Reply {
    if (path == "/slots") return {501, kNoSlots};
    // Here /props refuses after /slots is off, so the /v1/models check comes after /props.
    return {401, kBadKey};
  });
  const SlotProbe probe = probeSlots(server.url(), "key", 5);
  EXPECT_EQ(probe.refusedStatus, 401);
  ASSERT_TRUE(probe.credentialsRefused);
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/props", "/v1/models"}));
}

} // namespace
} // namespace kestrum::cli

#include "cli/slot_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "loopback_server.h"
#include "raw_http_server.h"

namespace kestrum::cli {
namespace {

using kestrum::testing::LogCapture;
using testing::LoopbackServer;
using testing::RawHttpServer;

const char kLoading[] =
    R"({"error":{"message":"Loading model","type":"unavailable_error","code":503}})";
const char kNoSlots[] = R"({"error":{"code":501,"message":"This server does not support slots )"
                        R"(endpoint. Start it with `--slots`","type":"not_supported_error"}})";
const char kBadKey[] =
    R"({"error":{"message":"Invalid API Key","type":"authentication_error","code":401}})";

std::string httpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The path of a request ("GET /slots HTTP/1.1" gives "/slots").
std::string pathOf(const std::string& request) {
  const size_t from = request.find(' ') + 1;
  return request.substr(from, request.find(' ', from) - from);
}

// A server that answers each request with what `answer` gives for its path and its number
// (from 0, over all paths).
class PathServer {
public:
  using Answer = std::function<std::pair<int, std::string>(const std::string& path, int n)>;
  explicit PathServer(Answer answer)
      : answer_(std::move(answer)),
        server_([this](int fd, const std::string& request, const std::atomic<bool>& stopping) {
          const auto [status, body] = answer_(pathOf(request), asked_++);
          return RawHttpServer::sendAll(fd, httpReply(status, body), stopping);
        }) {}
  std::string url() const { return server_.url(); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const std::string& request : server_.requests())
      out.push_back(pathOf(request));
    return out;
  }
  std::vector<std::string> requests() const { return server_.requests(); }

private:
  Answer answer_;
  std::atomic<int> asked_{0};
  RawHttpServer server_;
};

using Paths = std::vector<std::string>;

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

TEST(DetectSlots, CountsTheObjectsOfTheSlotListing) {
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
    LoopbackServer server(body);
    EXPECT_EQ(detectSlots(server.url("/v1"), "", 5), expected) << body;
  }
}

TEST(DetectSlots, ABodyOverOneMebibyteIsNotBelieved) {
  std::string many = "[{}";
  while (many.size() < (size_t{1} << 20) + 10)
    many += ",{}";
  many += "]";
  LoopbackServer huge(many);
  EXPECT_EQ(detectSlots(huge.url("/v1"), "", 30), -1);
  // Just under the limit is still read.
  LoopbackServer large(many.substr(0, (size_t{1} << 20) - 1000) + "]");
  EXPECT_GT(detectSlots(large.url("/v1"), "", 30), 1000);
}

TEST(DetectSlots, AsksForSlotsBesideTheV1LevelWithTheKey) {
  LoopbackServer server("[{}]");
  EXPECT_EQ(detectSlots(server.url("/v1///"), "sekret", 5), 1);
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string request = server.requests()[0];
  EXPECT_EQ(request.rfind("GET /slots HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Authorization: Bearer sekret\r\n"), std::string::npos);
}

TEST(DetectSlots, NoKeyNoAuthorizationAndOtherPathsKept) {
  LoopbackServer server("[{}]");
  EXPECT_EQ(detectSlots(server.url("/api/v1x"), "", 5), 1);
  const std::string request = server.requests().at(0);
  EXPECT_EQ(request.rfind("GET /api/v1x/slots ", 0), 0u) << request;
  EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST(DetectSlots, NoServerOrNoAnswerInTimeIsAFailure) {
  {
    LoopbackServer silent("[{}]", /*hang=*/true);
    EXPECT_EQ(detectSlots(silent.url(), "", 1), -1);
  }
  EXPECT_EQ(detectSlots("http://127.0.0.1:1", "", 5), -1);
  EXPECT_EQ(detectSlots("::not a url::", "", 5), -1);
}

TEST(ProbeEndpoints, EachEndpointGetsItsOwnCountInOrder) {
  LoopbackServer four("[{},{},{},{}]");
  LoopbackServer two("[{},{}]");
  LoopbackServer broken("{}");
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
  PathServer server([](const std::string& path, int) -> std::pair<int, std::string> {
    if (path == "/slots") return {501, kNoSlots};
    if (path == "/props")
      return {200, R"({"total_slots":4,"default_generation_settings":{"n_ctx":8192},"n_ctx":1})"};
    return {404, "{}"};
  });
  const SlotProbe probe = probeSlots(server.url(), "", 5);
  EXPECT_EQ(probe.slots, 4);
  EXPECT_EQ(probe.contextTokens, 8192);
  EXPECT_EQ(probe.source, "/props");
  EXPECT_EQ(probe.refusedStatus, 0);
  EXPECT_FALSE(probe.credentialsRefused);
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/props"}));
}

TEST(ProbeSlots, TheListingWinsAndIsTheOnlyQuestion) {
  PathServer server([](const std::string& path, int) -> std::pair<int, std::string> {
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
  PathServer server([](const std::string& path, int) -> std::pair<int, std::string> {
    if (path == "/slots") return {404, "{}"};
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
  PathServer server([](const std::string&, int n) -> std::pair<int, std::string> {
    if (n < 3) return {503, kLoading};
    return {200, R"([{"n_ctx":4096},{"n_ctx":4096}])"};
  });
  LogCapture log(static_cast<int>(base::LogLevel::kInfo));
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
  EXPECT_EQ(countOf(text, "level=INFO msg=\"LLM server has loaded its model\" url=" + server.url() +
                              " waited="),
            1u)
      << text;
}

// The waiting is bounded by the time limit; the properties are not asked after it.
TEST(ProbeSlots, AServerThatStaysLoadingIsGivenUpAtTheTimeLimit) {
  PathServer server([](const std::string&, int) -> std::pair<int, std::string> {
    return {503, kLoading};
  });
  LogCapture log(static_cast<int>(base::LogLevel::kInfo));
  const SlotProbe probe = probeSlots(server.url(), "", 1);
  EXPECT_EQ(probe.slots, -1);
  const Paths paths = server.paths();
  EXPECT_GE(paths.size(), 2u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/slots"), static_cast<long>(paths.size()));
  EXPECT_EQ(countOf(log.text(), "level=WARN msg=\"LLM server still loading its model; "
                                "slot probe given up\" url=" +
                                    server.url() + " waited="),
            1u)
      << log.text();
}

// Only llama.cpp's loading reply is waited for; another 503 is a failed probe.
TEST(ProbeSlots, AnotherUnavailableReplyIsNotWaitedFor) {
  PathServer server([](const std::string&, int) -> std::pair<int, std::string> {
    return {503, "busy"};
  });
  LogCapture log(static_cast<int>(base::LogLevel::kInfo));
  EXPECT_EQ(probeSlots(server.url(), "", 5).slots, -1);
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/props"}));
  EXPECT_EQ(countOf(log.text(), "loading"), 0u) << log.text();
}

// A 401 to the probe and to the API's model listing: the key is refused, and the error says
// so with the server's words, the key masked where the server repeats it.
TEST(ProbeSlots, AKeyRefusedByTheApiTooIsACredentialsProblem) {
  PathServer server([](const std::string& path, int) -> std::pair<int, std::string> {
    return {401, path == "/slots" ? std::string(kBadKey) : "bad key sekret-key-1234"};
  });
  const SlotProbe probe = probeSlots(server.url(), "sekret-key-1234", 5);
  EXPECT_EQ(probe.slots, -1);
  EXPECT_EQ(probe.refusedStatus, 401);
  ASSERT_TRUE(probe.credentialsRefused);
  EXPECT_EQ(probe.credentialsRefused->message(), "status 401: bad key [redacted]");
  EXPECT_EQ(probe.credentialsRefused->code(), ErrorCode::kAuthentication);
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/v1/models"}));
  for (const std::string& request : server.requests())
    EXPECT_NE(request.find("Authorization: Bearer sekret-key-1234\r\n"), std::string::npos);
}

// A gateway that keeps its own paths from a key its API takes: the probe fails, the key is
// not called wrong, and the properties are not asked.
TEST(ProbeSlots, AKeyTheApiTakesIsNotACredentialsProblem) {
  PathServer server([](const std::string& path, int) -> std::pair<int, std::string> {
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
  PathServer server([](const std::string& path, int) -> std::pair<int, std::string> {
    if (path == "/slots") return {501, kNoSlots};
    return {401, kBadKey};
  });
  const SlotProbe probe = probeSlots(server.url(), "key", 5);
  EXPECT_EQ(probe.refusedStatus, 401);
  ASSERT_TRUE(probe.credentialsRefused);
  EXPECT_EQ(server.paths(), (Paths{"/slots", "/props", "/v1/models"}));
}

} // namespace
} // namespace kestrum::cli

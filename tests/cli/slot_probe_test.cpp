#include "cli/slot_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loopback_server.h"

namespace kestrum::cli {
namespace {

using testing::LoopbackServer;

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

} // namespace
} // namespace kestrum::cli

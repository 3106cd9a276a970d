/*
 * Tests the context-size probe against a local HttpServer that sends one fixed body for every
 * path. detectContextTokens takes a base URL ending in /v1, a key and a time limit, and returns
 * the reported n_ctx, or 0 when none is found. settleContextTokens combines several
 * comma-separated endpoints, with the environment variable taking priority.
 */
#include "cli/context_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http_server.h"

namespace kestrum::cli {
namespace {

using kestrum::testing::HttpServer;

// The server answers /slots and /props alike, so each body is read first as a slot listing
// and, when that yields no n_ctx, as the properties.
TEST(DetectContextTokens, ReadsSlotsThenProps) {
  // Two slots of 8192 and 4096 give 4096, the smaller one. A missing, negative or unreadable n_ctx
  // gives 0.
  const std::pair<const char*, int64_t> cases[] = {
      {R"([{"id":0,"n_ctx":8192},{"id":1,"n_ctx":4096}])", 4096},
      {R"({"default_generation_settings":{"n_ctx":16384}})", 16384},
      {R"({"n_ctx":2048})", 2048},
      {R"([{"id":0}])", 0},
      {R"([{"n_ctx":-5}])", 0},
      {"not json", 0},
  };
  for (const auto& [body, expected] : cases) {
    HttpServer server(HttpServer::always(body));
    EXPECT_EQ(detectContextTokens(server.url("/v1"), "", 5), expected) << body;
  }
}

TEST(DetectContextTokens, AsksPropsOnlyWhenSlotsSayNothing) {
  HttpServer slots(HttpServer::always(R"([{"n_ctx":4096}])"));
  EXPECT_EQ(detectContextTokens(slots.url("/v1"), "", 5), 4096);
  ASSERT_EQ(slots.requests().size(), 1u);
  // The /v1 suffix is dropped, so the path asked is /slots and not /v1/slots.
  EXPECT_EQ(slots.requests()[0].rfind("GET /slots HTTP/1.1\r\n", 0), 0u);

  HttpServer props(HttpServer::always(R"({"n_ctx":2048})"));
  EXPECT_EQ(detectContextTokens(props.url("/v1"), "key", 5), 2048);
  // A body that is an object holds no slot listing, so /props is asked as a second request,
  // carrying the key as a bearer token.
  ASSERT_EQ(props.requests().size(), 2u);
  EXPECT_EQ(props.requests()[1].rfind("GET /props HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(props.requests()[1].find("Authorization: Bearer key\r\n"), std::string::npos);
}

TEST(DetectContextTokens, NoAnswerCostsOneTimeLimit) {
  HttpServer silent(HttpServer::silent());
  EXPECT_EQ(detectContextTokens(silent.url("/v1"), "", 1), 0);
  // When nothing answers, /props is not asked after the first request runs out of time.
  EXPECT_LE(silent.requests().size(), 1u);
}

TEST(SettleContextTokens, EnvironmentWinsAndProbeIsOptional) {
  HttpServer a(HttpServer::always(R"([{"n_ctx":8192}])"));
  HttpServer b(HttpServer::always(R"([{"n_ctx":4096}])"));
  const std::string both = a.url("/v1") + " , " + b.url("/v1");
  ::unsetenv("KESTRUM_CONTEXT_TOKENS");
  EXPECT_EQ(settleContextTokens(both, "", 5, true), 4096); // the smallest
  // With probing off and no environment value, the result is 0.
  EXPECT_EQ(settleContextTokens(both, "", 5, false), 0);
  ::setenv("KESTRUM_CONTEXT_TOKENS", "3000", 1);
  EXPECT_EQ(settleContextTokens(both, "", 5, true), 3000);
  ::unsetenv("KESTRUM_CONTEXT_TOKENS");
  HttpServer none(HttpServer::always(R"([{}])"));
  // One endpoint that reports nothing makes the combined result 0, not 8192.
  EXPECT_EQ(settleContextTokens(a.url("/v1") + "," + none.url("/v1"), "", 5, true), 0);
}

} // namespace
} // namespace kestrum::cli

// The endpoint pool on its own, endpoints known only by index and URL: slots bound the
// requests each endpoint takes at once, failures in a row drop an endpoint, a refusal of the
// credentials closes the pool, and whoever waits for a slot that can no longer come gives up.
#include "llm/endpoint_pool.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace kestrum::llm {
namespace {

using kestrum::testing::LogCapture;

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

// Many threads take and give slots of both endpoints, directly and as moved requests: at no
// time does an endpoint hold more requests than it has slots, and every request gets one.
TEST(PoolSlots, NoEndpointEverHoldsMoreRequestsThanItsSlots) {
  EndpointPool pool({"http://a/v1", "http://b/v1"});
  pool.setSlots({3, 1});
  EXPECT_EQ(pool.slots(0), 3);
  EXPECT_EQ(pool.slots(1), 1);
  std::atomic<int> busy[2] = {0, 0};
  std::atomic<int> most[2] = {0, 0};
  std::atomic<int> served{0};
  auto hold = [&](size_t i) {
    const int now = ++busy[i];
    for (int seen = most[i].load(); now > seen && !most[i].compare_exchange_weak(seen, now);) {
    }
    std::this_thread::yield();
    --busy[i];
    pool.give(i);
    ++served;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 200; ++n) {
        if ((t + n) % 3 == 0) {
          const std::optional<size_t> other = pool.takeOther(static_cast<size_t>(t % 2));
          ASSERT_TRUE(other);
          EXPECT_NE(*other, static_cast<size_t>(t % 2));
          hold(*other);
        } else {
          const size_t i = static_cast<size_t>(n % 2);
          ASSERT_TRUE(pool.take(i));
          hold(i);
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(served.load(), 8 * 200);
  EXPECT_LE(most[0].load(), 3);
  EXPECT_LE(most[1].load(), 1);
  EXPECT_GE(most[0].load(), 1);
}

TEST(PoolSlots, AMissingOrNonPositiveSlotCountIsOne) {
  EndpointPool pool({"http://a/v1", "http://b/v1", "http://c/v1"});
  pool.setSlots({0, -4});
  for (size_t i = 0; i < pool.size(); ++i)
    EXPECT_EQ(pool.slots(i), 1) << i;
}

// Failures in a row drop an endpoint with one error naming it; a reply between them starts the
// count again, and nothing brings a dropped endpoint back.
TEST(PoolFailures, TheLimitInARowDropsAnEndpointOnce) {
  struct Case {
    const char* name;
    const char* events; // f: no reply, r: a reply
    bool live;
  };
  const Case cases[] = {
      {"four failures", "ffff", true},
      {"five failures", "fffff", false},
      {"a reply between", "ffffrffff", true},
      {"replies do not bring it back", "fffffrff", false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EndpointPool pool({"http://a/v1", "http://b/v2"});
    for (const char* e = c.events; *e != '\0'; ++e) {
      if (*e == 'f') {
        pool.connectionFailed(1, Error("refused"));
      } else {
        pool.replied(1);
      }
    }
    EXPECT_EQ(pool.live(1), c.live) << c.name;
    EXPECT_TRUE(pool.live(0)) << c.name;
    EXPECT_EQ(pool.liveCount(), c.live ? 2u : 1u) << c.name;
    EXPECT_EQ(pool.otherLive(0), c.live) << c.name;
    EXPECT_TRUE(pool.otherLive(1)) << c.name;
    EXPECT_EQ(countOf(log.text(), "msg=\"LLM endpoint removed from the pool after repeated "
                                  "connection failures\" url=http://b/v2 failures=5 remaining=1"),
              c.live ? 0u : 1u)
        << c.name << log.text();
    // What can no longer go to 1 goes to 0.
    EXPECT_EQ(pool.take(1), c.live) << c.name;
    if (c.live) pool.give(1);
    EXPECT_EQ(pool.takeOther(1), std::optional<size_t>(0)) << c.name;
    pool.give(0);
  }
}

// Requests waiting for a slot of an endpoint that then leaves the pool give up rather than
// wait for ever: a direct taker gets false, a moved one with no other endpoint left nothing.
TEST(PoolFailures, WaitersGiveUpWhenTheirEndpointsLeave) {
  LogCapture log;
  EndpointPool pool({"http://a/v1", "http://b/v1"}, /*failureLimit=*/1);
  ASSERT_TRUE(pool.take(0));
  ASSERT_TRUE(pool.take(1));
  std::optional<bool> direct;
  std::optional<std::optional<size_t>> moved;
  std::thread a([&] { direct = pool.take(0); });
  std::thread b([&] { moved = pool.takeOther(1); });
  pool.connectionFailed(0, Error("refused"));
  a.join();
  b.join();
  EXPECT_EQ(direct, std::optional<bool>(false));
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  EXPECT_FALSE(pool.otherLive(1));
  EXPECT_FALSE(pool.takeOther(1));
}

// One refusal of the credentials closes the whole pool at once: every endpoint is out, the
// waiting takers give up, and only the first refusal is kept and logged.
TEST(PoolCredentials, ARefusalClosesThePoolAndIsKeptOnce) {
  LogCapture log;
  EndpointPool pool({"http://a/v1", "http://b/v1"});
  EXPECT_FALSE(pool.refusal());
  ASSERT_TRUE(pool.take(0));
  std::optional<bool> waiting;
  std::thread waiter([&] { waiting = pool.take(0); });
  pool.credentialsRefused(1, Error("status 401: no", ErrorCode::kAuthentication));
  pool.credentialsRefused(0, Error("status 403: later", ErrorCode::kAuthentication));
  waiter.join();
  EXPECT_EQ(waiting, std::optional<bool>(false));
  EXPECT_EQ(pool.liveCount(), 0u);
  EXPECT_FALSE(pool.take(1));
  EXPECT_FALSE(pool.takeOther(0));
  const std::optional<CredentialsRefusal> refusal = pool.refusal();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->url, "http://b/v1");
  EXPECT_EQ(refusal->error.message(), "status 401: no");
  EXPECT_EQ(refusal->error.code(), ErrorCode::kAuthentication);
  EXPECT_EQ(countOf(log.text(), "refused the credentials"), 1u) << log.text();
  EXPECT_EQ(countOf(log.text(), "url=http://b/v1"), 1u) << log.text();
}

} // namespace
} // namespace kestrum::llm

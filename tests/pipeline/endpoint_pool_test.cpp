// The endpoints as a pool, against in-process stand-in servers of different slot counts and
// loopback ports on which nothing listens: every item asked once and none lost, a refusing
// endpoint dropped after the set number of failures without pauses, and a run with no
// endpoint left stopping with every item it could not ask counted as failed.
#include "llm/endpoint_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llm/client.h"
#include "llm/pooled_model.h"
#include "phase_fixture.h"
#include "pipeline/phase_entity_summary.h"
#include "pipeline/run_outcome.h"
#include "pipeline/scheduler.h"
#include "standin.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using phasetest::countOf;
using phasetest::makeItems;
using phasetest::PhaseHarness;

constexpr const char* kDropRecord =
    "level=ERROR msg=\"LLM endpoint removed from the pool after repeated connection failures\"";

// A loopback base URL on which nothing listens, so every connection is refused.
std::string refusingUrl() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
}

std::unique_ptr<standin::StandIn> standIn(int slots) {
  standin::Options o;
  o.slots = slots;
  o.latency = std::chrono::milliseconds(5);
  auto s = std::make_unique<standin::StandIn>(o);
  EXPECT_TRUE(s->start().ok());
  return s;
}

struct Pauses {
  std::mutex mu;
  std::vector<int64_t> millis;
  llm::SleepFunction fn() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu);
      millis.push_back(d.count());
    };
  }
};

// A harness whose pooled models record their pauses instead of sleeping, in one pool with the
// given slots.
struct PoolHarness : PhaseHarness {
  PoolHarness(const std::vector<std::string>& urls, std::vector<int64_t> slots) {
    for (const auto& url : urls) {
      d->llm.push_back(std::make_shared<llm::Client>(
          url, "",
          std::make_shared<llm::HttpClient>(llm::HttpClientOptions{std::chrono::seconds(30)})));
    }
    d->pool = llm::makePool(d->llm);
    d->models = llm::pooledModels(d->pool, d->llm, pauses.fn());
    setEndpointSlots(*d, std::move(slots));
  }
  Pauses pauses;
};

// What the tasks saw, per position.
struct Asked {
  std::mutex mu;
  std::map<int64_t, int> calls;
  std::map<int64_t, std::string> answers;
  std::vector<std::string> errors;
};

void askAll(Documenter& d, size_t items, Asked& asked) {
  RunParallel(d, makeItems(items),
              [&](int64_t p, const records::EntityPtr&, const llm::ChatModel& model) {
                const std::string user = "item " + std::to_string(p);
                auto r = model.ask({.system = "be brief", .user = user});
                std::lock_guard<std::mutex> lock(asked.mu);
                ++asked.calls[p];
                if (r.ok()) {
                  asked.answers[p] = r->Text;
                } else {
                  asked.errors.push_back(r.error().message());
                }
              });
}

void expectEachItemAnsweredOnce(const Asked& asked, size_t items) {
  EXPECT_TRUE(asked.errors.empty()) << asked.errors.front();
  ASSERT_EQ(asked.calls.size(), items);
  for (const auto& [p, n] : asked.calls)
    EXPECT_EQ(n, 1) << "position " << p;
  EXPECT_EQ(asked.answers.size(), items);
}

TEST(EndpointPool, TwoServersOfDifferentSlotsAnswerEveryItemOnceWithinTheirSlots) {
  // The servers would take more at once: the limits seen are the pool's.
  auto wide = standIn(8);
  auto narrow = standIn(8);
  PoolHarness h({wide->baseUrl(), narrow->baseUrl()}, {4, 1});
  Asked asked;
  askAll(*h.d, 40, asked);
  expectEachItemAnsweredOnce(asked, 40);
  EXPECT_EQ(wide->chatRequests() + narrow->chatRequests(), 40);
  EXPECT_LE(wide->maxBusy(), 4);
  EXPECT_LE(narrow->maxBusy(), 1);
  EXPECT_TRUE(h.pauses.millis.empty());
}

TEST(EndpointPool, ARefusingEndpointIsDroppedAfterFiveFailuresAndItsItemsGoToTheOthers) {
  kestrum::testing::LogCapture log;
  auto two = standIn(8);
  auto one = standIn(8);
  const std::string dead = refusingUrl();
  PoolHarness h({two->baseUrl(), one->baseUrl(), dead}, {2, 1, 3});
  Asked asked;
  askAll(*h.d, 30, asked);
  expectEachItemAnsweredOnce(asked, 30);
  // Refused connections reach no server: each item was asked of a server exactly once.
  EXPECT_EQ(two->chatRequests() + one->chatRequests(), 30);
  EXPECT_LE(two->maxBusy(), 2);
  EXPECT_LE(one->maxBusy(), 1);
  const std::string text = log.text();
  EXPECT_EQ(countOf(text, kDropRecord), 1u) << text;
  EXPECT_EQ(countOf(text, kDropRecord + std::string(" url=") + dead + " failures=5 remaining=2"),
            1u)
      << text;
  EXPECT_TRUE(h.d->pool->live(0));
  EXPECT_TRUE(h.d->pool->live(1));
  EXPECT_FALSE(h.d->pool->live(2));
  // Another endpoint was always there to take the request: no pause was made.
  EXPECT_TRUE(h.pauses.millis.empty());
  EXPECT_EQ(h.d->unserved, 0);
}

TEST(EndpointPool, WhenNoEndpointIsLeftThePhaseCountsEveryItemFailedOrNotReachedAndTheRunStops) {
  kestrum::testing::LogCapture log;
  PoolHarness h({refusingUrl(), refusingUrl()}, {2, 1});
  constexpr int64_t kItems = 12;
  for (int64_t id = 1; id <= kItems; ++id)
    h.addEntity(id, "F" + std::to_string(id));
  h.d->stages = StageOperations{};
  h.d->stages.EntitySummaryStage = EntitySummaryStage; // phase 2 missing: reaching it fails
  Status s = DocumentProject(*h.d, 1);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const PhaseReport phase1 = reportOf(h.d->tallies[0]);
  EXPECT_EQ(phase1.answered, 0);
  // Items asked of a refusing endpoint failed; those no endpoint was left to ask were not
  // reached.
  EXPECT_GT(phase1.failed, 0);
  EXPECT_EQ(phase1.failed + phase1.notReached, kItems);
  // The later phases were not begun: every one of their items was not reached (one file, one
  // folder, the audit).
  EXPECT_EQ(reportOf(h.d->tallies[1]).notReached, kItems);
  EXPECT_EQ(failedItems(*h.d), kItems + kItems + 1 + 1 + 1);
  EXPECT_EQ(h.d->pool->liveCount(), 0u);
  const std::string text = log.text();
  EXPECT_EQ(countOf(text, kDropRecord), 2u) << text;
  EXPECT_EQ(countOf(text, "msg=\"Every LLM endpoint failed to connect; the run stops after this "
                          "phase\" phase=1 unasked="),
            1u)
      << text;
  // The phase's commit was made: the store holds the entities.
  EXPECT_TRUE(std::filesystem::exists(h.storePath()));
  // Once an endpoint was out, nothing paused for it: at most the last one's own retries.
  std::lock_guard<std::mutex> lock(h.pauses.mu);
  EXPECT_LE(h.pauses.millis.size(), 4u);
}

} // namespace
} // namespace kestrum::pipeline

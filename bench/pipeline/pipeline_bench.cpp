// Phase-1 wall time against the ideal (items x latency / (slots x endpoints)) with in-process
// stand-in servers, and the same phase inside a large store, where the periodic commits cost.
//
//   pipeline_bench [ENTITIES] [FILES] [SLOTS] [LATENCY_MS] [COMMIT_ENTITIES] [pool]
//
// Defaults: 2000 entities in 200 files, 8 slots, 50 ms, and a 100000-entity store for the
// commit measurement (whose first 2000 entities are then summarised). The endpoint-pool cases
// use a quarter of the entities: endpoints of 8 and 1 slots (ideal items x latency / 9), and
// two endpoints of SLOTS slots of which one refuses connections (ideal items x latency /
// SLOTS). With "pool" as the sixth argument only the phase-1 and pool cases run.
// Prints key=value lines.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "llm/client.h"
#include "llm/config.h"
#include "pipeline/documenter.h"
#include "pipeline/phase_entity_summary.h"
#include "standin.h"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::unique_ptr<pipeline::Documenter>
makeDocumenter(const std::string& storePath, const std::vector<std::string>& urls, int64_t slots) {
  auto m = store::Manager::NewManager(storePath);
  if (!m.ok()) {
    std::fprintf(stderr, "store: %s\n", m.error().message().c_str());
    std::exit(1);
  }
  std::vector<std::shared_ptr<llm::Client>> clients;
  for (const auto& u : urls)
    clients.push_back(std::make_shared<llm::Client>(u, "", 60));
  return pipeline::New({}, std::make_shared<const store::Manager>(*m), nullptr, clients,
                       std::make_shared<const llm::Config>(llm::Default()), slots);
}

void addEntities(pipeline::Documenter& d, int64_t count, int64_t files, bool summarized) {
  for (int64_t i = 0; i < count; ++i) {
    auto e = std::make_shared<records::EntityData>();
    e->ID = i + 1;
    e->Name = "Func" + std::to_string(i);
    e->EntityType = "function";
    e->Body = "func " + e->Name + "(x int) int {\n\treturn x * " + std::to_string(i) + "\n}";
    e->BodyHash = std::to_string(i);
    e->Metadata.Filepath = "pkg" + std::to_string(i % files) + "/file.go";
    e->Metadata.StartLine = 1;
    e->Metadata.EndLine = 3;
    e->Metadata.Language = "go";
    if (summarized) e->Phase1Summary = std::string(400, 's');
    (*d.store->Entities)[e->ID] = e;
    d.allEntities.push_back(e);
  }
}

// Running stand-ins, one per slot count, all answering after the same latency.
struct StandIns {
  StandIns(const std::vector<int>& slotCounts, int latencyMs) {
    for (int slots : slotCounts) {
      standin::Options o;
      o.slots = slots;
      o.latency = std::chrono::milliseconds(latencyMs);
      servers.push_back(std::make_unique<standin::StandIn>(o));
      if (!servers.back()->start().ok()) std::exit(1);
      urls.push_back(servers.back()->baseUrl());
    }
  }
  std::vector<std::unique_ptr<standin::StandIn>> servers;
  std::vector<std::string> urls;
};

void phaseOne(const std::string& dir, int64_t entities, int64_t files, int slots, int latencyMs,
              int endpoints) {
  const StandIns servers(std::vector<int>(static_cast<size_t>(endpoints), slots), latencyMs);
  auto d =
      makeDocumenter(dir + "/phase1_" + std::to_string(endpoints) + ".bin", servers.urls, slots);
  addEntities(*d, entities, files, false);
  const auto start = Clock::now();
  (void)pipeline::EntitySummaryStage(*d);
  const double wall = secondsSince(start);
  const double ideal =
      static_cast<double>(entities) * latencyMs / 1000.0 / (static_cast<double>(slots) * endpoints);
  std::printf("endpoints=%d entities=%lld wall_s=%.3f ideal_s=%.3f ratio=%.3f\n", endpoints,
              static_cast<long long>(entities), wall, ideal, wall / ideal);
}

// Phase 1 with one endpoint of 8 slots and one of 1 slot at the same latency: the ideal
// is items x latency / 9, when each endpoint stays busy at its own capacity.
void mixedSlots(const std::string& dir, int64_t entities, int64_t files, int latencyMs) {
  const StandIns servers({8, 1}, latencyMs);
  // What the auto-detected setting gives: each endpoint its own slot count.
  auto d = makeDocumenter(dir + "/mixed.bin", servers.urls, 1);
  pipeline::setEndpointSlots(*d, {8, 1});
  addEntities(*d, entities, files, false);
  const auto start = Clock::now();
  (void)pipeline::EntitySummaryStage(*d);
  const double wall = secondsSince(start);
  const double ideal = static_cast<double>(entities) * latencyMs / 1000.0 / 9;
  std::printf("mixed_slots=8+1 entities=%lld wall_s=%.3f ideal_s=%.3f ratio=%.3f "
              "answered_8=%lld answered_1=%lld\n",
              static_cast<long long>(entities), wall, ideal, wall / ideal,
              static_cast<long long>(servers.servers[0]->chatRequests()),
              static_cast<long long>(servers.servers[1]->chatRequests()));
}

// A loopback base URL on which nothing listens, so every connection is refused.
std::string refusingUrl() {
  standin::Options o;
  standin::StandIn gone(o);
  if (!gone.start().ok()) std::exit(1);
  const std::string url = gone.baseUrl();
  gone.stop();
  return url;
}

// Phase 1 with two endpoints of `slots` slots, one of them refusing connections from the
// start: every item is answered by the other, ideally in items x latency / slots.
void deadEndpoint(const std::string& dir, int64_t entities, int64_t files, int slots,
                  int latencyMs) {
  standin::Options o;
  o.slots = slots;
  o.latency = std::chrono::milliseconds(latencyMs);
  standin::StandIn live(o);
  if (!live.start().ok()) std::exit(1);
  auto d = makeDocumenter(dir + "/dead.bin", {refusingUrl(), live.baseUrl()}, slots);
  addEntities(*d, entities, files, false);
  const auto start = Clock::now();
  (void)pipeline::EntitySummaryStage(*d);
  const double wall = secondsSince(start);
  const double ideal = static_cast<double>(entities) * latencyMs / 1000.0 / slots;
  std::printf("dead_endpoint=1of2 entities=%lld wall_s=%.3f ideal_s=%.3f ratio=%.3f "
              "answered=%lld failed=%lld\n",
              static_cast<long long>(entities), wall, ideal, wall / ideal,
              static_cast<long long>(d->tallies[0].answered),
              static_cast<long long>(d->tallies[0].failed));
}

// The mean time of one commit of a store with `entities` summarised entities.
double commitSeconds(const std::string& dir, int64_t entities) {
  auto d = makeDocumenter(dir + "/commit.bin", {}, 1);
  addEntities(*d, entities, entities / 10 + 1, true);
  constexpr int kRounds = 3;
  const auto start = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (!pipeline::CommitToStore(*d).ok()) std::exit(1);
  }
  const double seconds = secondsSince(start) / kRounds;
  std::printf("store_entities=%lld store_bytes=%lld commit_s=%.4f\n",
              static_cast<long long>(entities),
              static_cast<long long>(std::filesystem::file_size(dir + "/commit.bin")), seconds);
  return seconds;
}

// Counts the saves of a store file while it lives: each save renames a new file into place.
class SaveCounter {
public:
  explicit SaveCounter(std::string path) : path_(std::move(path)), thread_([this] { watch(); }) {}
  ~SaveCounter() { stop(); }
  int64_t stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return saves_;
  }

private:
  void watch() {
    ino_t last = 0;
    while (!done_) {
      struct stat st {};
      if (::stat(path_.c_str(), &st) == 0 && st.st_ino != last) {
        last = st.st_ino;
        ++saves_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::string path_;
  std::atomic<bool> done_{false};
  int64_t saves_ = 0;
  std::thread thread_;
};

// Phase 1 over `pending` entities inside a store of `storeEntities` (the rest already
// summarised), one endpoint: its wall time against the ideal, and the share of it that the
// periodic commits took (saves seen x the mean commit time).
void phaseOneInLargeStore(const std::string& dir, int64_t pending, int64_t storeEntities, int slots,
                          int latencyMs) {
  const double commit = commitSeconds(dir, storeEntities);
  standin::Options o;
  o.slots = slots;
  o.latency = std::chrono::milliseconds(latencyMs);
  standin::StandIn server(o);
  if (!server.start().ok()) std::exit(1);
  const std::string path = dir + "/large.bin";
  auto d = makeDocumenter(path, {server.baseUrl()}, slots);
  addEntities(*d, storeEntities, storeEntities / 10 + 1, true);
  for (int64_t i = 0; i < pending; ++i) {
    d->allEntities[static_cast<size_t>(i)]->Phase1Summary.reset();
  }
  SaveCounter saves(path);
  const auto start = Clock::now();
  (void)pipeline::EntitySummaryStage(*d);
  const double wall = secondsSince(start);
  const int64_t commits = saves.stop();
  const double ideal = static_cast<double>(pending) * latencyMs / 1000.0 / slots;
  std::printf("large_store entities=%lld pending=%lld wall_s=%.3f ideal_s=%.3f ratio=%.3f "
              "saves=%lld commit_share=%.3f\n",
              static_cast<long long>(storeEntities), static_cast<long long>(pending), wall, ideal,
              wall / ideal, static_cast<long long>(commits),
              static_cast<double>(commits) * commit / wall);
}

} // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, long long def) { return argc > i ? std::atoll(argv[i]) : def; };
  const int64_t entities = arg(1, 2000);
  const int64_t files = arg(2, 200);
  const int slots = static_cast<int>(arg(3, 8));
  const int latencyMs = static_cast<int>(arg(4, 50));
  const int64_t commitEntities = arg(5, 100000);
  base::installTextLogger(base::kLogLevelNone);
  const auto dir = std::filesystem::temp_directory_path() / "kestrum_pipeline_bench";
  std::filesystem::create_directories(dir);
  for (int endpoints : {1, 2})
    phaseOne(dir.string(), entities, files, slots, latencyMs, endpoints);
  mixedSlots(dir.string(), entities / 4, files, latencyMs);
  deadEndpoint(dir.string(), entities / 4, files, slots, latencyMs);
  if (argc > 6 && std::string(argv[6]) == "pool") {
    // The pool cases alone (the large-store case takes minutes).
    std::filesystem::remove_all(dir);
    return 0;
  }
  phaseOneInLargeStore(dir.string(), entities, commitEntities, slots, latencyMs);
  std::filesystem::remove_all(dir);
  return 0;
}

// Times ResolveDependencies and TopologicalSort on one large entity list and reports the
// peak memory while they run.
//   depgraph_bench [--synthetic N]   a generated list of N entities (default 1000000)
//   depgraph_bench --statics FILES   a C tree of FILES files, each with its own static probe
//   depgraph_bench --store FILE      the entities of a store file written by an analysis run
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pipeline/dependency_graph.h"
#include "store/manager.h"

namespace {

using kestrum::records::EntityData;
using kestrum::records::EntityPtr;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":"))
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the current one, so the peak read later belongs to the
// work that follows.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// Files of 20 entities; about 60% plain functions with unique names and 40% Go-style methods
// whose method names come from a set of 200 shared ones, so short names collide heavily.
// Each entity makes 0 to 12 calls: exact names of earlier entities, bare method names,
// qualified names, calls outside the project, and now and then a later entity (cycles).
std::vector<EntityPtr> syntheticEntities(size_t n) {
  std::mt19937_64 rng(20261215);
  auto below = [&](size_t bound) { return bound == 0 ? 0 : static_cast<size_t>(rng() % bound); };
  const char* external[] = {"printf", "strlen", "fmt.Sprintf", "errors.New", "std::move", "len"};
  std::vector<EntityPtr> entities;
  entities.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto e = std::make_shared<EntityData>();
    e->ID = static_cast<int64_t>(i + 1);
    const size_t file = i / 20;
    e->Metadata.Filepath = fmt::format("pkg{}/sub{}/file{}.go", file / 1000, file / 50, file);
    e->Name = i % 5 < 3 ? fmt::format("fn_{}", i) : fmt::format("T{}.M{}", i / 7, i % 200);
    e->EntityType = "function";
    entities.push_back(std::move(e));
  }
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string>& callees = entities[i]->Callees;
    const size_t calls = below(13);
    for (size_t c = 0; c < calls; ++c) {
      const size_t kind = below(100);
      if (kind < 40) {
        callees.push_back(entities[below(i)]->Name);
      } else if (kind < 60) {
        callees.push_back(fmt::format("M{}", below(200)));
      } else if (kind < 70) {
        callees.push_back(fmt::format("obj.fn_{}", below(i) / 5 * 5));
      } else if (kind < 99) {
        callees.push_back(external[below(std::size(external))]);
      } else if (i + 1 < n) {
        callees.push_back(entities[i + 1 + below(n - i - 1)]->Name);
      }
    }
  }
  return entities;
}

// A C tree in the shape of a large driver collection: N files in directories of 20, each
// with its own static `probe` and `release` and two functions that call them, a function of
// a shared core file and functions of other files. Short names then have thousands of
// candidates, almost all of them in other files.
std::vector<EntityPtr> staticsEntities(size_t files) {
  std::vector<EntityPtr> entities;
  auto add = [&](std::string path, std::string name, std::vector<std::string> callees) {
    auto e = std::make_shared<EntityData>();
    e->ID = static_cast<int64_t>(entities.size() + 1);
    e->Metadata.Filepath = std::move(path);
    e->Metadata.Language = "c";
    e->Name = std::move(name);
    e->EntityType = "function";
    e->Callees = std::move(callees);
    entities.push_back(std::move(e));
  };
  add("core/bus.c", "bus_register", {});
  for (size_t f = 0; f < files; ++f) {
    const std::string path = fmt::format("drivers/d{}/drv{}.c", f / 20, f);
    add(path, "probe", {"bus_register", "release"});
    add(path, "release", {});
    add(path, fmt::format("drv{}_init", f),
        {"probe", "bus_register", fmt::format("drv{}_exit", (f + 7) % files), "kmalloc"});
    add(path, fmt::format("drv{}_exit", f), {"release", "probe", "shared_helper"});
  }
  return entities;
}

int loadStore(const std::string& path, std::vector<EntityPtr>& entities) {
  auto manager = kestrum::store::Manager::NewManager(path);
  if (!manager.ok()) return std::fprintf(stderr, "%s\n", manager.error().message().c_str()), 1;
  auto store = manager->Load();
  if (!store.ok()) return std::fprintf(stderr, "%s\n", store.error().message().c_str()), 1;
  if (store->Entities) {
    for (const auto& [id, e] : *store->Entities)
      entities.push_back(e);
  }
  return 0;
}

// Processor time of this process so far; on a busy machine it shows the work apart from
// the waiting.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
  std::vector<EntityPtr> entities;
  std::string source = "synthetic";
  if (argc == 3 && std::string(argv[1]) == "--store") {
    source = argv[2];
    if (int rc = loadStore(argv[2], entities); rc != 0) return rc;
  } else if (argc == 3 && std::string(argv[1]) == "--statics") {
    source = "statics";
    entities = staticsEntities(std::strtoul(argv[2], nullptr, 10));
  } else if (argc == 1 || (argc == 3 && std::string(argv[1]) == "--synthetic")) {
    entities = syntheticEntities(argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 1000000);
  } else {
    std::fprintf(stderr, "usage: %s [--synthetic N | --statics FILES | --store FILE]\n", argv[0]);
    return 2;
  }
  size_t calls = 0;
  for (const EntityPtr& e : entities)
    calls += e->Callees.size();
  const long baseKiB = statusKiB("VmRSS");
  const bool peakReset = resetPeak();

  auto start = std::chrono::steady_clock::now();
  double cpuStart = cpuSeconds();
  kestrum::pipeline::ResolveDependencies(entities);
  const double resolveSeconds = secondsSince(start);
  const double resolveCpu = cpuSeconds() - cpuStart;
  start = std::chrono::steady_clock::now();
  cpuStart = cpuSeconds();
  const std::vector<EntityPtr> order = kestrum::pipeline::TopologicalSort(entities);
  const double sortSeconds = secondsSince(start);
  const double sortCpu = cpuSeconds() - cpuStart;
  const long peakKiB = statusKiB("VmHWM");

  std::printf("entities: %zu (%s), call entries: %zu, ordered: %zu\n", entities.size(),
              source.c_str(), calls, order.size());
  std::printf("                     wall s   cpu s\n");
  std::printf("ResolveDependencies: %7.3f %7.3f\n", resolveSeconds, resolveCpu);
  std::printf("TopologicalSort:     %7.3f %7.3f\n", sortSeconds, sortCpu);
  std::printf("both:                %7.3f %7.3f\n", resolveSeconds + sortSeconds,
              resolveCpu + sortCpu);
  std::printf("resident before: %.1f MiB, peak%s: %.1f MiB (+%.1f MiB)\n", baseKiB / 1024.0,
              peakReset ? " during both" : " of the process", peakKiB / 1024.0,
              (peakKiB - baseKiB) / 1024.0);
  return 0;
}

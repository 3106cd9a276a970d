// The documentation phases at full load: four in-process stand-in servers with eight slots
// each and no latency, a project of 20,000 entities (KESTRUM_STRESS_ENTITIES overrides the
// count) in many files and folders. The store read back from its file must hold exactly one
// answer per entity and phase, every file and folder summary and the audit, and the servers
// must have been asked for each item exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "llm/client.h"
#include "llm/config.h"
#include "pipeline/documenter.h"
#include "standin.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrum::pipeline {
namespace {

// Four servers with eight slots each; kSlots is also the parallel count given to New.
constexpr int kServers = 4;
constexpr int kSlots = 8;
// Layout: 20 entities per file, 10 files per folder, 10 folders per module directory.
constexpr int64_t kEntitiesPerFile = 20;
constexpr int64_t kFilesPerFolder = 10;
constexpr int64_t kFoldersPerModule = 10;

// A positive KESTRUM_STRESS_ENTITIES sets the count. If it is unset, non-numeric, zero or
// negative, atoll gives nothing usable and the count stays 20000.
int64_t entityCount() {
  const char* v = std::getenv("KESTRUM_STRESS_ENTITIES");
  return v != nullptr && std::atoll(v) > 0 ? std::atoll(v) : 20000;
}

// Example: file 123 is in folder 12, and 12 / 10 gives module 1, so the path is "mod1/pkg12".
std::string folderOf(int64_t file) {
  const int64_t folder = file / kFilesPerFolder;
  return fmt::format("mod{}/pkg{}", folder / kFoldersPerModule, folder);
}

// Example: entity 2471 is in file 2471 / 20 = 123, so the path is "mod1/pkg12/file123.go".
std::string fileOf(int64_t entity) {
  const int64_t file = entity / kEntitiesPerFile;
  return fmt::format("{}/file{}.go", folderOf(file), file);
}

// Discovery stand-in: entity i lives in file i / 20 and calls the next entity of its file.
StageOperation scanOf(int64_t count) {
  // IDs start at 1 (i + 1), while names, bodies and file positions use i.
  return [count](Documenter& d) -> Status {
    for (int64_t i = 0; i < count; ++i) {
      auto e = std::make_shared<records::EntityData>();
      e->ID = i + 1;
      e->Name = fmt::format("Func{}", i);
      e->EntityType = "function";
      e->Signature = fmt::format("func {}(x int) int", e->Name);
      e->Body = fmt::format("{} {{\n\treturn x * {}\n}}", e->Signature, i);
      e->BodyHash = fmt::format("h{}", i);
      e->Metadata.Filepath = fileOf(i);
      e->Metadata.Language = "go";
      e->Metadata.StartLine = 1 + 4 * (i % kEntitiesPerFile);
      e->Metadata.EndLine = e->Metadata.StartLine + 2;
      // The last entity of each file has no callee, so call chains never cross a file boundary.
      if ((i + 1) % kEntitiesPerFile != 0) {
        e->Callees = {fmt::format("Func{}", i + 1)};
        e->CalleeIDs = {e->ID + 1};
      }
      (*d.store->Entities)[e->ID] = e;
      d.allEntities.push_back(e);
    }
    return {};
  };
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST(Stress, FourServersEightSlotsEveryItemAskedOnceAndStored) {
  const int64_t count = entityCount();
  // Rounds up: 20000 entities give 1000 files, and 20001 would give 1001.
  const int64_t files = (count + kEntitiesPerFile - 1) / kEntitiesPerFile;
  std::set<std::string> folders;
  // Each folder is counted once: 1000 files give 100 folders.
  for (int64_t f = 0; f < files; ++f)
    folders.insert(folderOf(f));

  // Only warnings and errors are captured; the loop below requires every captured line to be the
  // large-prompt warning.
  kestrum::testing::LogCapture log(static_cast<int>(base::LogLevel::kWarn));
  kestrum::testing::ScopedTempDir dir;
  std::vector<std::unique_ptr<standin::StandIn>> servers;
  std::vector<std::shared_ptr<llm::Client>> clients;
  for (int k = 0; k < kServers; ++k) {
    standin::Options o;
    o.slots = kSlots;
    servers.push_back(std::make_unique<standin::StandIn>(o));
    ASSERT_TRUE(servers.back()->start().ok());
    clients.push_back(std::make_shared<llm::Client>(servers.back()->baseUrl(), "", 300));
  }
  const std::string path = dir.file("kestrum.bin");
  auto m = store::Manager::NewManager(path);
  ASSERT_TRUE(m.ok()) << m.error().message();

  const auto start = std::chrono::steady_clock::now();
  {
    auto d = New({}, std::make_shared<const store::Manager>(*m), nullptr, clients,
                 std::make_shared<const llm::Config>(llm::Default()), kSlots);
    d->stages.Scan = scanOf(count);
    d->stages.OrchestrateLinting = nullptr;
    // Start phase 1 still runs the analysis, with the scan replaced by scanOf and no roots.
    ASSERT_TRUE(DocumentProject(*d, 1).ok());
  }
  const double runSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The audit prompt quotes every file and folder summary; warning about its size is right.
  for (const std::string& line : base::splitString(log.text(), "\n")) {
    if (line.empty()) continue;
    EXPECT_NE(line.find("msg=\"Large prompt detected"), std::string::npos) << line;
  }

  auto loaded = m->Load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const records::ProjectStore& s = *loaded;
  ASSERT_EQ(static_cast<int64_t>(s.Entities->size()), count);
  int64_t bad = 0;
  for (const auto& [id, e] : *s.Entities) {
    const std::string& name = e->Name;
    // Phase 1 must begin "<name> is a function", and the refined summary must quote that answer
    // after "Earlier: ". This shows the refinement prompt saw the phase 1 result, with exactly two
    // interactions in phase order.
    const bool good =
        e->Phase1Summary && startsWith(*e->Phase1Summary, name + " is a function") &&
        e->RefinedSummary && startsWith(*e->RefinedSummary, name + " ") &&
        e->RefinedSummary->find("Earlier: " + name + " is a function") != std::string::npos &&
        e->Interactions.size() == 2 && e->Interactions[0].Stage == "Phase 1: Summary" &&
        e->Interactions[1].Stage == "Phase 2: Refinement";
    // Every bad entity is counted, but only the first five are reported in detail.
    if (!good && ++bad <= 5) {
      ADD_FAILURE() << name << ": phase 1 " << e->Phase1Summary.value_or("<none>") << "; refined "
                    << e->RefinedSummary.value_or("<none>") << "; " << e->Interactions.size()
                    << " interactions";
    }
  }
  EXPECT_EQ(bad, 0) << "entities without exactly one answer per phase";

  ASSERT_EQ(static_cast<int64_t>(s.FileSummaries->size()), files);
  for (int64_t f = 0; f < files; ++f) {
    // f * 20 is the first entity of file f, so fileOf gives that file's path.
    const std::string file = fileOf(f * kEntitiesPerFile);
    auto it = s.FileSummaries->find(file);
    ASSERT_NE(it, s.FileSummaries->end()) << file;
    EXPECT_TRUE(startsWith(it->second->Summary, "The file " + file + " ")) << it->second->Summary;
    EXPECT_EQ(it->second->Interactions.size(), 1u) << file;
  }
  ASSERT_EQ(s.FolderSummaries->size(), folders.size());
  for (const std::string& folder : folders) {
    auto it = s.FolderSummaries->find(folder);
    ASSERT_NE(it, s.FolderSummaries->end()) << folder;
    EXPECT_TRUE(startsWith(it->second->Summary, "The folder " + folder + " "))
        << it->second->Summary;
    EXPECT_EQ(it->second->Interactions.size(), 1u) << folder;
  }
  // The project audit must state the full entity count.
  EXPECT_NE(s.Analysis.OverallSummary.find("holds " + std::to_string(count) + " entities"),
            std::string::npos)
      << s.Analysis.OverallSummary;

  // The servers take items from one queue: together they were asked each item once.
  const auto nFolders = static_cast<int64_t>(folders.size());
  int64_t asked = 0;
  for (int k = 0; k < kServers; ++k) {
    asked += servers[k]->chatRequests();
  }
  // Two requests per entity (phases 1 and 2), one per file, one per folder and one for the audit:
  // for 20000 entities, 40000 + 1000 + 100 + 1 = 41101.
  EXPECT_EQ(asked, 2 * count + files + nFolders + 1);
  std::printf("entities=%lld files=%lld folders=%lld requests=%lld run_s=%.1f\n",
              static_cast<long long>(count), static_cast<long long>(files),
              static_cast<long long>(nFolders),
              static_cast<long long>(2 * count + files + nFolders + 1), runSeconds);
}

} // namespace
} // namespace kestrum::pipeline

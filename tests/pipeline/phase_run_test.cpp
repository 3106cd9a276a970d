// The five phases through the stage driver against the stand-in server, and a resumed run.
#include <gtest/gtest.h>

#include "llm/client.h"
#include "llm/config.h"
#include "pipeline/documenter.h"
#include "standin.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrum::pipeline {
namespace {

// Opens a store manager at storePath and hands a copy of it, one client for url and the default
// model configuration to New; the other arguments are passed as they stand.
std::unique_ptr<Documenter> documenter(const std::string& storePath, const std::string& url) {
  auto m = store::Manager::NewManager(storePath);
  EXPECT_TRUE(m.ok());
  return New({}, std::make_shared<const store::Manager>(*m), nullptr,
             {std::make_shared<llm::Client>(url, "", 30)},
             std::make_shared<const llm::Config>(llm::Default()), 4);
}

// Discovery stand-in: 23 entities in 5 files of 3 folders; each calls the next.
Status fakeScan(Documenter& d) {
  for (int64_t i = 1; i <= 23; ++i) {
    auto e = std::make_shared<records::EntityData>();
    e->ID = i;
    e->Name = "F" + std::to_string(i);
    e->EntityType = "function";
    e->Body = "func " + e->Name + "() {}";
    e->BodyHash = "h" + std::to_string(i);
    e->Metadata.Filepath = std::string(i % 3 == 0   ? "a/b/"
                                       : i % 3 == 1 ? "a/"
                                                    : "") +
                           "f" + std::to_string(i % 5) + ".go";
    // F23 is left without callees, so the chain from F1 to F23 ends there.
    if (i < 23) {
      e->Callees = {"F" + std::to_string(i + 1)};
      e->CalleeIDs = {i + 1};
    }
    (*d.store->Entities)[i] = e;
    d.allEntities.push_back(e);
  }
  return {};
}

TEST(DocumentProject, AllPhasesAgainstTheStandInThenAResumeFromPhaseThree) {
  kestrum::testing::LogCapture log(static_cast<int>(base::LogLevel::kInfo));
  kestrum::testing::ScopedTempDir dir;
  standin::Options options;
  options.slots = 4;
  standin::StandIn server(options);
  ASSERT_TRUE(server.start().ok());
  const std::string path = dir.file("kestrum.bin");
  {
    auto d = documenter(path, server.baseUrl());
    d->stages.Scan = fakeScan;
    d->stages.OrchestrateLinting = nullptr;
    // Scan is replaced and lint orchestration is set to null, then the run starts at phase 1.
    ASSERT_TRUE(DocumentProject(*d, 1).ok());
  }
  // Loads the saved file afresh, so the checks see what was committed rather than the documenter's
  // memory.
  auto loaded = store::Manager::NewManager(path)->Load();
  ASSERT_TRUE(loaded.ok());
  const records::ProjectStore& s = *loaded;
  ASSERT_EQ(s.Entities->size(), 23u);
  for (const auto& [id, e] : *s.Entities) {
    EXPECT_TRUE(e->Phase1Summary && !e->Phase1Summary->empty()) << id;
    EXPECT_TRUE(e->RefinedSummary && !e->RefinedSummary->empty()) << id;
  }
  size_t files = s.FileSummaries->size();
  size_t folders = s.FolderSummaries->size();
  EXPECT_GE(files, 5u);
  EXPECT_EQ(folders, 3u);
  for (const auto& [p, f] : *s.FileSummaries)
    EXPECT_FALSE(f->Summary.empty()) << p;
  for (const auto& [p, f] : *s.FolderSummaries)
    EXPECT_FALSE(f->Summary.empty()) << p;
  EXPECT_FALSE(s.Analysis.OverallSummary.empty());
  EXPECT_EQ(s.Analysis.TotalEntities, 23);
  // One request per entity in each of phases 1 and 2, one per file, one per folder and one for the
  // project: with, say, 5 files that is 46 + 5 + 3 + 1 = 55.
  EXPECT_EQ(server.chatRequests(), static_cast<int64_t>(23 * 2 + files + folders + 1));

  // Resume at phase 3: nothing the files, folders and project were made from has changed, so
  // nothing is asked again and every result stays.
  const int64_t before = server.chatRequests();
  auto d = documenter(path, server.baseUrl());
  ASSERT_TRUE(DocumentProject(*d, 3).ok());
  EXPECT_EQ(server.chatRequests() - before, 0);
  auto resumed = store::Manager::NewManager(path)->Load();
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(resumed->FolderSummaries->size(), folders);
  // The project summary read back equals the first run's, so the resume left it in place.
  EXPECT_EQ(resumed->Analysis.OverallSummary, s.Analysis.OverallSummary);
}

} // namespace
} // namespace kestrum::pipeline

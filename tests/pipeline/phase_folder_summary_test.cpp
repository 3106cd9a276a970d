#include "pipeline/phase_folder_summary.h"

#include <gtest/gtest.h>

#include "llm/config.h"
#include "log_capture.h"
#include "phase_fixture.h"
#include "standin.h"

namespace kestrum::pipeline {
namespace {

using phasetest::chatReply;
using phasetest::countOf;
using phasetest::firstLine;
using phasetest::ModelServer;
using phasetest::PhaseHarness;

void addFileSummary(PhaseHarness& h, const std::string& path, const std::string& summary) {
  auto fs = std::make_shared<records::FileSummary>();
  fs->Summary = summary;
  (*h.d->store->FileSummaries)[path] = fs;
}

TEST(FolderOrder, LongestPathFirstTiesInByteOrderOnlyDirectParents) {
  PhaseHarness h;
  h.addEntity(1, "x", "a/b/x.go");
  h.addEntity(2, "y", "a/y.go");
  h.addEntity(3, "z", "main.go");
  h.addEntity(4, "w", "a/b/w.go");
  EXPECT_EQ(folderOrder(h.d->allEntities), (std::vector<std::string>{"a/b", ".", "a"}));
}

TEST(FolderDepth, ElementsBelowTheProjectRoot) {
  struct Case {
    const char* root;
    const char* folder;
    int64_t depth;
  };
  for (const Case& c :
       {Case{".", ".", 0}, Case{".", "a/b", 2}, Case{"", "a", 1}, Case{"src", "src", 0},
        Case{"src", "src/pipeline", 1}, Case{"/abs/root", "/abs/root/x/y", 2}}) {
    EXPECT_EQ(folderDepth(c.root, c.folder), c.depth) << c.root << " " << c.folder;
  }
}

TEST(FolderSummaryStage, SummarisesEachFolderFromItsFileSummaries) {
  kestrum::testing::LogCapture log;
  ModelServer server([](const std::string& p) { return chatReply("about " + firstLine(p)); });
  PhaseHarness h({server.baseUrl()}, 1);
  h.d->store->ProjectRoot = ".";
  h.addEntity(1, "x", "a/b/x.go");
  h.addEntity(2, "y", "a/y.go");
  addFileSummary(h, "a/b/x.go", "x summary");
  addFileSummary(h, "a/y.go", "y summary");
  addFileSummary(h, "a/old.go", ""); // no entity any more, empty summary: still listed
  addFileSummary(h, "c/z.go", "not in a folder of the set");

  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());

  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0],
            "Summarise the folder a/b and explain how its contents work together.\n\n"
            "Folder: a/b\nDepth: 2\n\n--- x.go ---\nx summary\n\nInstructions:\n"
            "1. Write several paragraphs on the purpose of this folder.\n"
            "2. Mention each file by name together with its role.\n3. Answer in plain text.\n");
  EXPECT_NE(prompts[1].find("Depth: 1\n\n--- old.go ---\n\n\n--- y.go ---\ny summary\n"),
            std::string::npos)
      << prompts[1];
  const auto& folders = *h.d->store->FolderSummaries;
  ASSERT_EQ(folders.size(), 2u);
  const records::FolderSummary& a = *folders.at("a");
  EXPECT_EQ(a.Summary, "about " + firstLine(prompts[1]));
  ASSERT_EQ(a.Interactions.size(), 1u);
  EXPECT_EQ(a.Interactions[0].Stage, "Phase 4: Folders");
  EXPECT_EQ(a.Interactions[0].Prompt, prompts[1]);
  EXPECT_EQ(a.Interactions[0].Response, a.Summary);
  EXPECT_EQ(h.d->completed, 2);
  EXPECT_EQ(h.d->total, 2);
  EXPECT_EQ(countOf(log.text(), "msg=\"Completed folder summary\" index=1 percent=50 path=a/b"),
            1u);

  // A second run asks nothing while the folders' prompts render the same; a folder whose
  // file summaries changed is asked again, and only that one.
  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
  EXPECT_EQ(server.prompts().size(), 2u);
  EXPECT_EQ(folders.at("a")->Interactions.size(), 1u);
  addFileSummary(h, "a/b/x.go", "x summary, revised");
  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
  ASSERT_EQ(server.prompts().size(), 3u);
  EXPECT_NE(server.prompts()[2].find("Folder: a/b\n"), std::string::npos) << server.prompts()[2];
  EXPECT_NE(server.prompts()[2].find("x summary, revised"), std::string::npos);
}

TEST(FolderSummaryStage, AllFoldersGoToTheFirstClientWithinTheLimit) {
  standin::Options options;
  options.slots = 16;
  options.latency = std::chrono::milliseconds(30);
  standin::StandIn first(options), second(options);
  ASSERT_TRUE(first.start().ok());
  ASSERT_TRUE(second.start().ok());
  PhaseHarness h({first.baseUrl(), second.baseUrl()}, 2);
  for (int64_t i = 0; i < 6; ++i) {
    h.addEntity(i + 1, "f", "dir" + std::to_string(i) + "/f.go");
  }
  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
  EXPECT_EQ(first.chatRequests(), 6);
  EXPECT_EQ(second.chatRequests(), 0);
  EXPECT_LE(first.maxBusy(), 2);
  EXPECT_EQ(h.d->store->FolderSummaries->size(), 6u);
}

TEST(FolderSummaryStage, TemplateFailuresAndEmptyPromptsWriteNothing) {
  struct Case {
    const char* tmpl;
    const char* record;
  };
  for (const Case& c :
       {Case{"{{.Nope}}", "level=ERROR msg=\"Folder prompt template failed\" folder=a err="},
        Case{"  \n", "level=WARN msg=\"Empty folder prompt generated\" folder=a"}}) {
    kestrum::testing::LogCapture log;
    ModelServer server([](const std::string&) { return chatReply("never"); });
    PhaseHarness h({server.baseUrl()}, 0); // a limit below 1 counts as 1
    auto cfg = std::make_shared<llm::Config>();
    cfg->Prompts["folder_summary_prompt"] = c.tmpl;
    h.d->cfg = cfg;
    h.addEntity(1, "x", "a/x.go");
    ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
    EXPECT_TRUE(server.prompts().empty());
    EXPECT_TRUE(h.d->store->FolderSummaries->empty());
    EXPECT_EQ(h.d->completed, 1); // done, and failed
    EXPECT_EQ(h.d->tallies[3].failed, 1);
    EXPECT_EQ(countOf(log.text(), c.record), 1u) << log.text();
  }
}

TEST(FolderSummaryStage, NoEntitiesStillFramesTheProgressWithTotalZero) {
  PhaseHarness h({"http://127.0.0.1:9/v1"}, 1);
  h.d->total = 7;
  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
  EXPECT_EQ(h.d->progressName, "Phase 4: Folders");
  EXPECT_EQ(h.d->progressDone, nullptr);
  EXPECT_EQ(h.d->total, 0);
  EXPECT_TRUE(h.d->store->FolderSummaries->empty());
}

} // namespace
} // namespace kestrum::pipeline

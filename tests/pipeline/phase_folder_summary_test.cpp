#include "pipeline/phase_folder_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "llm/config.h"
#include "phase_fixture.h"
#include "pipeline/answer_pool.h"
#include "pipeline/reuse.h"
#include "standin.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using kestrum::testing::FakeModel;
using kestrum::testing::modelAnswer;
using phasetest::countOf;
using phasetest::firstLine;
using phasetest::PhaseHarness;

// Answers "about " and the prompt's first line.
Result<llm::QueryResult> about(const llm::ChatPrompt& p) {
  // Echoing the first line ties a stored summary to the exact prompt that produced it, as the
  // check on folder a's Summary shows.
  return modelAnswer("about " + firstLine(std::string(p.user)));
}

// Replaces any earlier summary for the path, which is how the stage test later revises one
// folder's input.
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
  // a/b is three bytes and comes first; "." and "a" tie at one byte and sort by byte value, '.'
  // before 'a'; a/b is listed once although two entities live in it.
  EXPECT_EQ(folderOrder(h.d->allEntities), (std::vector<std::string>{"a/b", ".", "a"}));
}

TEST(FolderDepth, ElementsBelowTheProjectRoot) {
  struct Case {
    const char* root;
    const char* folder;
    int64_t depth;
  };
  // Depth counts the folder's path elements below the root; a root of "." or "" counts a relative
  // folder whole, and a folder equal to the root has depth 0.
  for (const Case& c :
       {Case{".", ".", 0}, Case{".", "a/b", 2}, Case{"", "a", 1}, Case{"src", "src", 0},
        Case{"src", "src/pipeline", 1}, Case{"/abs/root", "/abs/root/x/y", 2}}) {
    EXPECT_EQ(folderDepth(c.root, c.folder), c.depth) << c.root << " " << c.folder;
  }
}

TEST(FolderSummaryStage, SummarisesEachFolderFromItsFileSummaries) {
  kestrum::testing::LogCapture log;
  PhaseHarness h;
  auto model = h.useModel(about);
  h.d->store->ProjectRoot = ".";
  h.addEntity(1, "x", "a/b/x.go");
  h.addEntity(2, "y", "a/y.go");
  addFileSummary(h, "a/b/x.go", "x summary");
  addFileSummary(h, "a/y.go", "y summary");
  addFileSummary(h, "a/old.go", ""); // no entity any more, empty summary: still listed
  // No entity lives in c, so c is not a folder of the set and no prompt is asked for it.
  addFileSummary(h, "c/z.go", "not in a folder of the set");

  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());

  const auto prompts = model->prompts();
  // Two folders, a/b and a; a/b is asked first because folderOrder puts the longer path first.
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0],
            "Summarise the folder a/b and explain how its contents work together.\n\n"
            "Folder: a/b\nDepth: 2\n\n--- x.go ---\nx summary\n\nInstructions:\n"
            "1. Write several paragraphs on the purpose of this folder.\n"
            "2. Mention each file by name together with its role.\n3. Answer in plain text.\n");
  // Files appear by base name in name order; old.go's empty summary leaves a blank body between
  // its header and y.go's.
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
  // a/b is the first of two folders to finish, giving index 1 and 50 percent.
  EXPECT_EQ(countOf(log.text(), "msg=\"Completed folder summary\" index=1 percent=50 path=a/b"),
            1u);

  // A second run asks nothing while the folders' prompts render the same; a folder whose
  // file summaries changed is asked again, and only that one.
  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
  EXPECT_EQ(model->prompts().size(), 2u);
  EXPECT_EQ(folders.at("a")->Interactions.size(), 1u);
  // Folder a lists only its direct files, so changing a/b/x.go alters a/b's prompt alone.
  addFileSummary(h, "a/b/x.go", "x summary, revised");
  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
  ASSERT_EQ(model->prompts().size(), 3u);
  EXPECT_NE(model->prompts()[2].find("Folder: a/b\n"), std::string::npos) << model->prompts()[2];
  EXPECT_NE(model->prompts()[2].find("x summary, revised"), std::string::npos);
}

// Each endpoint's first answer waits until every endpoint has a folder in flight, so an
// endpoint that never got one shows up as a missing share however the threads run; the bound
// only keeps a broken scheduler from hanging the test.
struct EveryEndpointBusy {
  // waiting starts at the endpoint count and drops by one on each endpoint's first call.
  explicit EveryEndpointBusy(size_t endpoints) : seen(endpoints), waiting(endpoints) {}
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> seen;
  size_t waiting;

  FakeModel::Answer endpoint(size_t i) {
    return [this, i](const llm::ChatPrompt& p) {
      std::unique_lock<std::mutex> lock(mu);
      if (!seen[i]) {
        seen[i] = true;
        --waiting;
        cv.notify_all();
        // The first call on each endpoint blocks until every endpoint has had its first call, so
        // all endpoints hold a folder at once; a scheduler that fed only one endpoint times out
        // here after 120 seconds, and the share checks then fail.
        cv.wait_for(lock, std::chrono::seconds(120), [&] { return waiting == 0; });
      }
      return about(p);
    };
  }
};

TEST(FolderSummaryStage, FoldersAreSpreadOverEveryEndpointWithinItsSlots) {
  PhaseHarness h;
  EveryEndpointBusy busy(2);
  auto first = std::make_shared<FakeModel>(busy.endpoint(0));
  auto second = std::make_shared<FakeModel>(busy.endpoint(1));
  h.useModels({first, second});
  // Endpoint 0 may run two folders at once and endpoint 1 one; the maxInFlight checks below verify
  // those limits.
  setEndpointSlots(*h.d, {2, 1});
  // Nine folders, dir0 to dir8, one entity each: more than the three slots together.
  for (int64_t i = 0; i < 9; ++i)
    h.addEntity(i + 1, "f", "dir" + std::to_string(i) + "/f.go");
  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
  EXPECT_GE(first->prompts().size(), 1u);
  EXPECT_GE(second->prompts().size(), 1u);
  EXPECT_EQ(first->prompts().size() + second->prompts().size(), 9u);
  EXPECT_LE(first->maxInFlight(), 2);
  EXPECT_LE(second->maxInFlight(), 1);
  EXPECT_EQ(h.d->store->FolderSummaries->size(), 9u);
  // tallies is indexed from zero, so index 3 holds phase 4's counts.
  EXPECT_EQ(h.d->tallies[3].answered, 9);
}

// The same through the endpoint pool to two servers: the first endpoint no longer serves the
// phase alone.
TEST(FolderSummaryStage, WithAPoolOfServersFoldersGoToBoth) {
  standin::Options options;
  // With sixteen slots per server the servers never cap concurrency at 2, so the maxBusy checks
  // measure the limit of 2 the harness passes as parallel.
  options.slots = 16;
  options.latency = std::chrono::milliseconds(30);
  standin::StandIn first(options), second(options);
  ASSERT_TRUE(first.start().ok());
  ASSERT_TRUE(second.start().ok());
  PhaseHarness h({first.baseUrl(), second.baseUrl()}, 2);
  EveryEndpointBusy busy(2);
  // The pooled models stay in front of the servers; the gate only holds each endpoint's first
  // folder until both have one.
  std::vector<std::shared_ptr<const llm::ChatModel>> gated;
  for (size_t i = 0; i < 2; ++i) {
    auto pooled = h.d->models[i];
    auto gate = busy.endpoint(i);
    // The gate's own answer is discarded; only the pooled model's reply, from the server, is
    // returned.
    gated.push_back(std::make_shared<FakeModel>([pooled, gate](const llm::ChatPrompt& p) {
      (void)gate(p);
      return pooled->ask(p);
    }));
  }
  h.d->models = gated;
  for (int64_t i = 0; i < 6; ++i)
    h.addEntity(i + 1, "f", "dir" + std::to_string(i) + "/f.go");
  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
  EXPECT_GE(first.chatRequests(), 1);
  EXPECT_GE(second.chatRequests(), 1);
  EXPECT_EQ(first.chatRequests() + second.chatRequests(), 6);
  EXPECT_LE(first.maxBusy(), 2);
  EXPECT_LE(second.maxBusy(), 2);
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
    PhaseHarness h({}, 0); // a limit below 1 counts as 1
    auto model = h.useModel(about);
    auto cfg = std::make_shared<llm::Config>();
    // "{{.Nope}}" names a field the prompt data lacks, so rendering fails; "  \n" renders to
    // whitespace only and counts as an empty prompt.
    cfg->Prompts["folder_summary_prompt"] = c.tmpl;
    h.d->cfg = cfg;
    h.addEntity(1, "x", "a/x.go");
    ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
    EXPECT_TRUE(model->prompts().empty());
    EXPECT_TRUE(h.d->store->FolderSummaries->empty());
    EXPECT_EQ(h.d->completed, 1); // done, and failed
    EXPECT_EQ(h.d->tallies[3].failed, 1);
    EXPECT_EQ(countOf(log.text(), c.record), 1u) << log.text();
  }
}

TEST(FolderSummaryStage, NoEntitiesStillFramesTheProgressWithTotalZero) {
  // Port 9 is never contacted: with no entities there is no folder to ask about.
  PhaseHarness h({"http://127.0.0.1:9/v1"}, 1);
  // A stale total of 7 shows the stage resets the total to 0 even with no work.
  h.d->total = 7;
  ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
  EXPECT_EQ(h.d->progressName, "Phase 4: Folders");
  EXPECT_EQ(h.d->progressDone, nullptr);
  EXPECT_EQ(h.d->total, 0);
  EXPECT_TRUE(h.d->store->FolderSummaries->empty());
}

// A folder whose prompt was answered before for another folder (one still in the store, or
// one this run's scan removed) takes that answer without a request. The embedded prompt
// names the folder, so a prompt set that does not shows it.
TEST(FolderSummaryStage, AFolderPromptAnsweredForAnotherFolderIsNotAskedAgain) {
  struct Case {
    const char* what;
    std::string summary; // of new/f.go; old/f.go's is "f summary"
    bool sourceRemoved;  // the folder "old" left the store in this run's scan
    bool asked;
  };
  const Case cases[] = {
      {"asked alike", "f summary", false, false},
      {"asked alike, the earlier folder removed", "f summary", true, false},
      {"asked differently", "another summary", false, true},
  };
  for (const Case& c : cases) {
    kestrum::testing::LogCapture log;
    PhaseHarness h;
    auto model = h.useModel([](const llm::ChatPrompt& p) {
      // The WARNING line gives the answer a warning, so reuse is checked to carry the source
      // folder's Warnings as well.
      return modelAnswer("about " + std::string(p.user) + "\nWARNING: design: one file only");
    });
    llm::Config cfg = llm::Default();
    // This template leaves out the folder's name and path, so old and new render the same prompt
    // whenever their file summaries match.
    cfg.Prompts["folder_summary_prompt"] = "Summarise:{{range .Files}} {{.Name}}: "
                                           "{{deref .RefinedSummary}}{{end}}";
    h.d->cfg = std::make_shared<const llm::Config>(cfg);
    auto& folders = *h.d->store->FolderSummaries;
    h.addEntity(1, "f", "old/f.go");
    addFileSummary(h, "old/f.go", "f summary");
    ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
    ASSERT_EQ(model->prompts().size(), 1u);
    // Copied before the removal case erases it from the store.
    const records::FolderSummary source = *folders.at("old");
    if (c.sourceRemoved) {
      // Mirrors a scan that dropped old: retired, with its summary, file summary, input hash and
      // entity all gone, so a reused answer must come from the retired folder.
      retireFolder(h.d->retired, *h.d->store, "old");
      folders.erase("old");
      h.d->store->FileSummaries->erase("old/f.go");
      h.d->store->InputHashes->erase(reuse::folderKey("old"));
      h.d->allEntities.clear();
    }
    h.addEntity(2, "f", "new/f.go");
    addFileSummary(h, "new/f.go", c.summary);

    ASSERT_TRUE(FolderSummaryStage(*h.d).ok());
    const auto prompts = model->prompts();
    // When not asked, neither folder is queried in the second run: old's prompt is unchanged and
    // new's matches it.
    ASSERT_EQ(prompts.size(), c.asked ? 2u : 1u) << c.what;
    const records::FolderSummary& taken = *folders.at("new");
    EXPECT_EQ(taken.Summary,
              "about Summarise: f.go: " + c.summary + "\nWARNING: design: one file only")
        << c.what;
    EXPECT_EQ(taken.Warnings, source.Warnings) << c.what;
    // A reused answer still records the hash of new's own prompt, which equals the first prompt
    // when the summaries match.
    EXPECT_EQ(h.d->store->InputHashes->at(reuse::folderKey("new")),
              reuse::hashOf(c.asked ? prompts[1] : prompts[0]))
        << c.what;
    EXPECT_EQ(countOf(log.text(), "msg=\"Reused answers of identical prompts\" phase=4 count=1"),
              c.asked ? 0u : 1u)
        << c.what;
  }
}

} // namespace
} // namespace kestrum::pipeline

#include "pipeline/phase_file_summary.h"

#include <gtest/gtest.h>

#include "phase_fixture.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using phasetest::badRequest;
using phasetest::chatReply;
using phasetest::countOf;
using phasetest::ModelServer;
using phasetest::PhaseHarness;

// "file summary of PATH" from the "File: PATH" line; refuses paths containing "bad".
standin::HttpResponse fileSummaries(const std::string& prompt) {
  const size_t at = prompt.find("\nFile: ") + 7;
  const std::string path = prompt.substr(at, prompt.find('\n', at) - at);
  if (path.find("bad") != std::string::npos) return badRequest();
  return chatReply("file summary of " + path + "\nWARNING: design: too many globals");
}

TEST(CombinedHash, SortedBodyHashesJoinedAndHashed) {
  auto e = [](const char* hash) {
    auto x = std::make_shared<records::EntityData>();
    x->BodyHash = hash;
    return x;
  };
  // sha256("h1|h2|h2") computed with Python's hashlib.
  const std::string expected = "7a5120c874b2a413a43421aeadf1acd42e46e6586011c9ad5dd116a9fb726399";
  EXPECT_EQ(combinedHash({e("h2"), e("h1"), e("h2")}), expected);
  EXPECT_EQ(combinedHash({e("h1"), e("h2"), e("h2")}), expected);
  EXPECT_NE(combinedHash({e("h1"), e("h2")}), expected);
}

TEST(Summarize, SummarisesChangedFilesAndLeavesUnchangedOnesAlone) {
  kestrum::testing::LogCapture log;
  ModelServer server(fileSummaries);
  PhaseHarness h({server.baseUrl()}, 2);
  auto a1 = h.addEntity(1, "One", "pkg/a.go");
  a1->RefinedSummary = "refined one";
  a1->RefinedWarnings = {records::Warning{"perf", "slow loop", "", 0}};
  h.addEntity(2, "Two", "pkg/a.go")->Phase1Summary = "first two";
  h.addEntity(3, "Three", "pkg/b.go");
  h.addEntity(4, "pkg/b.go", "pkg/b.go")->EntityType = "file";
  h.addEntity(5, "Lone", "pkg/c.go");
  auto& files = *h.d->store->FileSummaries;
  // b.go was summarised before and its bodies are unchanged.
  auto kept = std::make_shared<records::FileSummary>();
  kept->Summary = "old b";
  kept->CombinedHash = combinedHash({h.d->allEntities[2]});
  files["pkg/b.go"] = kept;
  const records::FileSummary keptBefore = *kept;
  // a.go only has its coverage from discovery.
  files["pkg/a.go"] = std::make_shared<records::FileSummary>();
  files["pkg/a.go"]->Coverage = 62.5;
  (*h.d->store->FileAmbient)["pkg/a.go"] = "import \"fmt\"";
  (*h.d->store->LintIssues)["pkg/a.go"] = {
      records::LintIssue{1, "pkg/a.go", 3, 1, "error", "shadowed err", "vet", ""}};
  std::vector<std::string> updated;
  std::mutex updatedMu;
  h.d->OnFileUpdate = [&](const std::string& p) {
    std::lock_guard<std::mutex> lock(updatedMu);
    updated.push_back(p);
  };

  ASSERT_TRUE(Summarize(*h.d).ok());

  EXPECT_EQ(server.prompts().size(), 2u);
  EXPECT_EQ(*kept, keptBefore);
  const records::FileSummary& a = *files.at("pkg/a.go");
  EXPECT_EQ(a.Summary, "file summary of pkg/a.go\nWARNING: design: too many globals");
  ASSERT_EQ(a.Warnings.size(), 1u);
  EXPECT_EQ(a.Warnings[0].Type, "design");
  EXPECT_EQ(a.CombinedHash, combinedHash({h.d->allEntities[0], h.d->allEntities[1]}));
  EXPECT_EQ(a.Coverage, 62.5);
  EXPECT_FALSE(a.UpdatedAt.isZero());
  ASSERT_EQ(a.Interactions.size(), 1u);
  EXPECT_EQ(a.Interactions[0].Stage, "Phase 3: File Summary");
  EXPECT_EQ(a.Interactions[0].Response, a.Summary);
  const std::string p = a.Interactions[0].Prompt.str();
  EXPECT_NE(p.find("Language: Go\nEntities: 2\n"), std::string::npos) << p;
  EXPECT_NE(p.find("Imports and global declarations:\nimport \"fmt\"\n"), std::string::npos);
  EXPECT_NE(p.find("--- One (function) ---\nrefined one\nWarnings: [perf] slow loop;"),
            std::string::npos);
  EXPECT_NE(p.find("--- Two (function) ---\nfirst two\n"), std::string::npos);
  EXPECT_NE(p.find("- [error] shadowed err (line 3)"), std::string::npos);
  const std::string c = files.at("pkg/c.go")->Interactions.at(0).Prompt.str();
  EXPECT_EQ(c.find("Imports and global declarations"), std::string::npos);
  EXPECT_EQ(c.find("Lint findings"), std::string::npos);
  EXPECT_EQ(updated.size(), 2u);
  EXPECT_EQ(h.d->completed, 2);
  EXPECT_EQ(h.d->total, 2);
  const std::string text = log.text();
  EXPECT_EQ(countOf(text, "msg=\"Summarize: found files for entities\" count=3"), 1u);
  EXPECT_EQ(countOf(text, "msg=\"Summarize: files to summarize\" count=2"), 1u);
  EXPECT_EQ(countOf(text, "msg=\"Summarizing file\" index=1 path=pkg/a.go"), 1u);
}

TEST(Summarize, FailedQueryKeepsTheOldSummaryAndAddsAnInteraction) {
  kestrum::testing::LogCapture log;
  ModelServer server(fileSummaries);
  PhaseHarness h({server.baseUrl()}, 1);
  h.addEntity(1, "One", "bad/a.go");
  auto old = std::make_shared<records::FileSummary>();
  old->Summary = "old";
  old->CombinedHash = "stale";
  (*h.d->store->FileSummaries)["bad/a.go"] = old;
  ASSERT_TRUE(Summarize(*h.d).ok());
  EXPECT_EQ(old->Summary, "old");
  EXPECT_EQ(old->CombinedHash, "stale");
  ASSERT_EQ(old->Interactions.size(), 1u);
  EXPECT_EQ(old->Interactions[0].Response, "");
  // Done and total count the same items: the failed file is done, not completed.
  EXPECT_EQ(h.d->completed, 1);
  EXPECT_EQ(h.d->tallies[2].failed, 1);
  EXPECT_EQ(countOf(log.text(), "msg=\"LLM query failed\" path=bad/a.go err="), 1u);
  EXPECT_EQ(countOf(log.text(),
                    "level=WARN msg=\"File summary failed\" index=1 percent=100 path=bad/a.go"),
            1u);
  EXPECT_EQ(countOf(log.text(), "msg=\"Completed file summary\""), 0u);
}

TEST(Summarize, NoEntitiesMeansNothingToDo) {
  kestrum::testing::LogCapture log;
  PhaseHarness h({"http://127.0.0.1:9/v1"}, 1);
  h.addEntity(1, "dir", "pkg")->EntityType = "folder";
  ASSERT_TRUE(Summarize(*h.d).ok());
  EXPECT_TRUE(h.d->store->FileSummaries->empty());
  EXPECT_EQ(h.d->progressName, "");
  EXPECT_EQ(countOf(log.text(), "count=0"), 2u);
}

} // namespace
} // namespace kestrum::pipeline

/*
 * Tests for the project phase: the text blocks and metrics built from all entities, and
 * SummarizeProject. SummarizeProject renders one project prompt from the metrics, file and folder
 * summaries, top callees, warnings and root-file entities, asks once and stores the answer as
 * Analysis.OverallSummary. fillProject sets up a two-file project. Each test then varies the
 * model's answer, the prompt template or the dry-run flag and checks the prompt text, the stored
 * report, counters and log lines.
 */
#include "pipeline/phase_project.h"

#include <gtest/gtest.h>

#include "llm/config.h"
#include "phase_fixture.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using kestrum::testing::modelAnswer;
using phasetest::countOf;
using phasetest::PhaseHarness;

Result<llm::QueryResult> theAudit(const llm::ChatPrompt&) { return modelAnswer("the audit"); }
// Returns an error like a refused 400 reply, to drive the failed-query path.
Result<llm::QueryResult> refused(const llm::ChatPrompt&) {
  return Error("status 400: rejected by the test");
}

TEST(TopDependenciesText, FifteenMostCalledNames) {
  PhaseHarness h;
  // No entities give an empty text, not a bare header.
  EXPECT_EQ(topDependenciesText(h.d->allEntities), "");
  auto e = h.addEntity(1, "caller");
  for (int i = 0; i < 40; ++i)
    e->Callees.push_back("n" + std::to_string(100 + i));
  // The repeated call lifts n139 to two from a single entity: counts are of listed calls, not of
  // distinct callers.
  e->Callees.push_back("n139");
  // An entity of type folder still contributes its callees, bringing n139 to 3 and n120 to 2.
  h.addEntity(2, "dir")->EntityType = "folder";
  h.d->allEntities.back()->Callees = {"n139", "n120"};
  const std::string text = topDependenciesText(h.d->allEntities);
  // After the two leaders, names called once follow, starting at n100.
  EXPECT_EQ(text.substr(0, text.find("  - n100")),
            "Top called entities:\n  - n139 (called by 3 entities)\n"
            "  - n120 (called by 2 entities)\n");
  // Sixteen line ends: the header plus fifteen entries, so 25 of the 38 names called once are
  // dropped.
  EXPECT_EQ(countOf(text, "\n"), 16u);
}

TEST(WarningText, CountsRefinedAndPhaseOneWarningsByType) {
  PhaseHarness h;
  auto e = h.addEntity(1, "a");
  EXPECT_EQ(warningText(h.d->allEntities), "");
  e->RefinedWarnings = {records::Warning{"style", "x", "", 0}};
  e->Phase1Warnings = {records::Warning{"style", "y", "", 0}, records::Warning{"bug", "z", "", 0}};
  // Both warning lists count: style once from each list, bug once, and types are listed by name.
  EXPECT_EQ(warningText(h.d->allEntities), "  - bug: 1\n  - style: 2\n");
}

TEST(ProjectMetrics, CountsEntitiesFilesLinesDocumentationAndLanguages) {
  PhaseHarness h;
  auto a = h.addEntity(1, "a", "x.go"); // lines 10..15
  // An empty refined summary falls back to the phase-one summary for the documented count.
  a->RefinedSummary = "";
  a->Phase1Summary = "documented";
  auto b = h.addEntity(2, "b", "x.go");
  b->Metadata.StartLine = b->Metadata.EndLine = 10;
  b->Metadata.Language = "";
  b->RefinedSummary = " "; // not trimmed: counts
  h.addEntity(3, "c", "y.c")->Metadata.Language = "c";
  // A file-type entity is left out: TotalEntities is 3, not 4.
  h.addEntity(4, "y.c", "y.c")->EntityType = "file";
  const records::AnalysisReport r = projectMetrics(h.d->allEntities);
  EXPECT_EQ(r.TotalEntities, 3);
  EXPECT_EQ(r.TotalFiles, 2);
  // Lines count inclusively, End minus Start plus one: 10..15 is 6, 10..10 is 1, and c at 30..35
  // is 6.
  EXPECT_EQ(r.TotalLOC, 6 + 1 + 6);
  // a and b are documented; c has no summary at all.
  EXPECT_EQ(r.DocumentedEntities, 2);
  // An empty language is counted as unknown.
  EXPECT_EQ(r.LanguageBreakdown,
            (std::map<std::string, int64_t>{{"c", 1}, {"go", 1}, {"unknown", 1}}));
  EXPECT_EQ(r.DuplicateCount, 0);
}

// A project with one root file and one file in a folder, summarised by earlier phases.
void fillProject(PhaseHarness& h) {
  // The trailing slash matters: the root-file check below does not treat "src/" as the folder src.
  h.d->roots = {"src/"};
  h.addEntity(1, "Main", "main.go")->RefinedSummary = "starts it";
  h.addEntity(2, "Helper", "src/a.go")->Callees = {"Main"};
  auto fs = std::make_shared<records::FileSummary>();
  fs->Summary = "main file";
  fs->Coverage = 62.5;
  (*h.d->store->FileSummaries)["main.go"] = fs;
  (*h.d->store->FileSummaries)["src/a.go"] = std::make_shared<records::FileSummary>();
  auto folder = std::make_shared<records::FolderSummary>();
  (*h.d->store->FolderSummaries)["src"] = folder;
}

TEST(SummarizeProject, AsksOnceAndStoresTheAuditWithTheMetrics) {
  kestrum::testing::LogCapture log;
  PhaseHarness h;
  auto model = h.useModel(theAudit);
  fillProject(h);
  // Similarity pairs a peer may have stored stay in the file; the audit does not show them.
  h.d->store->Dependencies.push_back(records::SimilarityPair{1, 2, 0.9, 3, 0, "", 0});
  h.d->completed = 4;
  h.d->total = 9;
  ASSERT_TRUE(SummarizeProject(*h.d).ok());
  ASSERT_EQ(model->prompts().size(), 1u);
  const std::string p = model->prompts()[0];
  EXPECT_NE(p.find("Project root: src/\n"), std::string::npos);
  // Languages are printed in map[key:count] form.
  EXPECT_NE(p.find("- Total entities: 2\n- Total files: 2\n- Total folders: 1\n"
                   "- Languages: map[go:2]\n- Documented entities: 1\n"),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("=== File main.go (coverage 62.5%) ===\nmain file\n"), std::string::npos);
  EXPECT_EQ(p.find("=== File src/a.go"), std::string::npos); // empty summary left out
  // The folder src is listed even with an empty summary, unlike files.
  EXPECT_NE(p.find("=== Folder src ===\n\n"), std::string::npos);
  EXPECT_NE(p.find("Top called entities:\n  - Main (called by 1 entities)\n"), std::string::npos);
  // "src/" is not the parent directory "src" as text: only main.go is a root file.
  EXPECT_NE(p.find("=== Main ===\nstarts it\n"), std::string::npos);
  EXPECT_EQ(p.find("=== Helper ==="), std::string::npos);
  EXPECT_EQ(p.find("similar"), std::string::npos) << p;
  // The stored report is the freshly computed metrics with the answer as OverallSummary.
  records::AnalysisReport expected = projectMetrics(h.d->allEntities);
  expected.OverallSummary = "the audit";
  EXPECT_EQ(h.d->store->Analysis, expected);
  EXPECT_EQ(h.d->completed, 4); // left as the previous phase left them
  EXPECT_EQ(h.d->total, 9);
  EXPECT_EQ(countOf(log.text(), "msg=\"Processing project kestrumation\" root=src/"), 1u);
  EXPECT_EQ(countOf(log.text(), "msg=\"Completed project kestrumation\" root=src/"), 1u);
}

TEST(SummarizeProject, CoverageIsShownToOneDecimal) {
  PhaseHarness h;
  auto model = h.useModel(theAudit);
  fillProject(h);
  auto dense = std::make_shared<records::FileSummary>();
  dense->Summary = "dense file";
  // In the prompt, 74.3657... rounds to 74.4, and 100*2/3 = 66.666... rounds to 66.7.
  dense->Coverage = 74.36570428696413;
  (*h.d->store->FileSummaries)["src/b.go"] = dense;
  (*h.d->store->FileSummaries)["main.go"]->Coverage = 100.0 * 2 / 3;
  ASSERT_TRUE(SummarizeProject(*h.d).ok());
  ASSERT_EQ(model->prompts().size(), 1u);
  const std::string p = model->prompts()[0];
  EXPECT_NE(p.find("=== File src/b.go (coverage 74.4%) ===\n"), std::string::npos) << p;
  EXPECT_NE(p.find("=== File main.go (coverage 66.7%) ===\n"), std::string::npos) << p;
  // The store keeps the figure as discovery measured it.
  EXPECT_EQ((*h.d->store->FileSummaries)["src/b.go"]->Coverage, 74.36570428696413);
}

TEST(SummarizeProject, OutcomesWithoutAnAudit) {
  // No file summary: no query, fresh metrics, the earlier audit kept.
  {
    PhaseHarness h;
    auto model = h.useModel(theAudit);
    h.addEntity(1, "Main", "main.go");
    h.d->store->Analysis.OverallSummary = "old";
    ASSERT_TRUE(SummarizeProject(*h.d).ok());
    EXPECT_TRUE(model->prompts().empty());
    // Without any file summary nothing is asked, yet the metrics are still recounted
    // (TotalEntities 1).
    EXPECT_EQ(h.d->store->Analysis.OverallSummary, "old");
    EXPECT_EQ(h.d->store->Analysis.TotalEntities, 1);
  }
  // A failed query or a dry run: metrics stored, the earlier audit kept, no error; the
  // failure counted as a failed item.
  for (const bool dryRun : {false, true}) {
    kestrum::testing::LogCapture log;
    PhaseHarness h;
    auto model = h.useModel(refused);
    fillProject(h);
    // A dry run sends nothing and counts the project as validated; a refused query counts as
    // failed.
    h.d->DryRun = dryRun;
    h.d->store->Analysis.OverallSummary = "old";
    ASSERT_TRUE(SummarizeProject(*h.d).ok());
    EXPECT_EQ(h.d->store->Analysis.OverallSummary, "old");
    EXPECT_EQ(h.d->store->Analysis.TotalEntities, 2);
    EXPECT_EQ(model->prompts().size(), dryRun ? 0u : 1u);
    // Index 4 of the zero-based tallies holds the project phase's counts.
    EXPECT_EQ(h.d->tallies[4].failed, dryRun ? 0 : 1);
    EXPECT_EQ(h.d->tallies[4].validated, dryRun ? 1 : 0);
    EXPECT_EQ(countOf(log.text(), "level=WARN msg=\"LLM query failed\" project=src/ err="),
              dryRun ? 0u : 1u);
  }
  // Template failure and blank prompt: an error, Analysis unchanged.
  for (const char* tmpl : {"{{.Nope}}", " \n"}) {
    kestrum::testing::LogCapture log;
    PhaseHarness h;
    auto model = h.useModel(theAudit);
    fillProject(h);
    auto cfg = std::make_shared<llm::Config>();
    cfg->Prompts["project_kestrum_prompt"] = tmpl;
    h.d->cfg = cfg;
    h.d->store->Analysis.OverallSummary = "old";
    // Unlike the folder phase, a template failure or a blank prompt returns an error here.
    Status s = SummarizeProject(*h.d);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(model->prompts().empty());
    EXPECT_EQ(h.d->store->Analysis.OverallSummary, "old");
    if (std::string(tmpl) == " \n") {
      EXPECT_EQ(s.error().message(), "empty project prompt");
      EXPECT_EQ(countOf(log.text(), "level=WARN msg=\"Empty project prompt generated\" root=src/"),
                1u);
    } else {
      EXPECT_EQ(countOf(log.text(), "level=ERROR msg=\"Project prompt template failed\" root=src/"),
                1u);
    }
  }
}

} // namespace
} // namespace kestrum::pipeline

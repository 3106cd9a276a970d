#include "pipeline/phase_entity_summary.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "llm/dry_run_model.h"
#include "phase_fixture.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using kestrum::testing::FakeModel;
using kestrum::testing::modelAnswer;
using phasetest::countOf;
using phasetest::firstLine;
using phasetest::PhaseHarness;

// Answers "summary of NAME" (the entity named on the prompt's first line), with a warning
// line; refuses the names in `refused`.
FakeModel::Answer summaries(std::set<std::string> refused = {}) {
  return [refused](const llm::ChatPrompt& prompt) -> Result<llm::QueryResult> {
    std::string line = firstLine(std::string(prompt.user));
    std::string name = line.substr(line.rfind(' ') + 1); // "... of the KIND NAME."
    name.pop_back();                                     // the closing "."
    if (refused.count(name)) return Error("status 400: rejected by the test");
    return modelAnswer("summary of " + name + "\nWARNING: style: long function");
  };
}

TEST(EntitySummaryStage, SummarisesCalleesFirstWithTheirLintFindings) {
  kestrum::testing::LogCapture log;
  PhaseHarness h;
  auto model = h.useModel(summaries());
  auto caller = h.addEntity(1, "Run");
  caller->Callees = {"helper"};
  caller->CalleeIDs = {2};
  caller->EntityType = "";
  auto callee = h.addEntity(2, "helper");
  auto done = h.addEntity(3, "Done");
  done->Phase1Summary = "kept";
  h.addEntity(4, "pkg/a.go")->EntityType = "file";
  (*h.d->store->LintIssues)["pkg/a.go"] = {
      records::LintIssue{1, "pkg/a.go", 10, 1, "warning", "on the first line", "vet", ""},
      records::LintIssue{2, "pkg/a.go", 16, 1, "warning", "just after the end", "vet", ""}};
  std::vector<int64_t> updated;
  h.d->OnEntityUpdate = [&](int64_t id) { updated.push_back(id); };

  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());

  const auto prompts = model->prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(firstLine(prompts[0]), "Write a one-paragraph description of the function helper.");
  EXPECT_NE(prompts[1].find("Name: Run\n"), std::string::npos);
  EXPECT_NE(prompts[1].find("- [LINT WARNING] on the first line (line 10)"), std::string::npos);
  EXPECT_EQ(prompts[1].find("just after the end"), std::string::npos);
  EXPECT_EQ(updated, (std::vector<int64_t>{2, 1}));

  EXPECT_EQ(caller->Phase1Summary, "summary of Run\nWARNING: style: long function");
  ASSERT_EQ(caller->Phase1Warnings.size(), 1u);
  EXPECT_EQ(caller->Phase1Warnings[0].Type, "style");
  EXPECT_EQ(caller->Phase1Warnings[0].Message, "long function");
  ASSERT_TRUE(caller->Performance.has_value());
  EXPECT_EQ(caller->Performance->NewTokens, 20);
  ASSERT_EQ(caller->Interactions.size(), 1u);
  EXPECT_EQ(caller->Interactions[0].Stage, "Phase 1: Summary");
  EXPECT_EQ(caller->Interactions[0].Prompt, prompts[1]);
  EXPECT_TRUE(caller->Interactions[0].Prompt.isSpilled()) << "a prompt waits in the spill file";
  EXPECT_EQ(caller->Interactions[0].Response, *caller->Phase1Summary);
  EXPECT_EQ(caller->Interactions[0].Performance, caller->Performance);
  EXPECT_EQ(done->Phase1Summary, "kept");
  EXPECT_TRUE(done->Interactions.empty());

  // The kept entity counts as done, and done and total count the same items.
  EXPECT_EQ(h.d->completed, 3);
  EXPECT_EQ(h.d->total, 3);
  EXPECT_EQ(h.d->tallies[0].answered, 2);
  EXPECT_EQ(h.d->tallies[0].reused, 1);
  EXPECT_EQ(h.d->tallies[0].failed, 0);
  EXPECT_EQ(countOf(log.text(), "msg=\"Processing entity\" index=1 name=helper path=pkg/a.go"), 1u);
  EXPECT_EQ(countOf(log.text(), "msg=\"Completed entity\" index=2 percent=100 name=Run"), 1u);
}

TEST(EntitySummaryStage, FailedQueryLeavesTheEntityForTheNextRun) {
  kestrum::testing::LogCapture log;
  PhaseHarness h({}, 2);
  h.addEntity(1, "good");
  auto bad = h.addEntity(2, "bad");
  h.useModel(summaries({"bad"}));
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  EXPECT_FALSE(bad->Phase1Summary.has_value());
  ASSERT_EQ(bad->Interactions.size(), 1u);
  EXPECT_EQ(bad->Interactions[0].Response, "");
  EXPECT_EQ(h.d->completed, 2); // counted all the same
  EXPECT_EQ(h.d->tallies[0].answered, 1);
  EXPECT_EQ(h.d->tallies[0].failed, 1);
  EXPECT_EQ(countOf(log.text(), "level=WARN msg=\"LLM query failed\" entity=bad err="), 1u);
  // A failure is not reported as a completion. The two items finish in either order.
  auto linesWith = [&](const std::string& a, const std::string& b) {
    size_t n = 0;
    std::istringstream in(log.text());
    for (std::string line; std::getline(in, line);)
      n += line.find(a) != std::string::npos && line.find(b) != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(linesWith("msg=\"Completed entity\"", "name=bad"), 0u);
  EXPECT_EQ(linesWith("level=WARN msg=\"Entity summary failed\" index=", " name=bad"), 1u);

  auto again = h.useModel(summaries());
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  ASSERT_EQ(again->prompts().size(), 1u); // only the missing one
  EXPECT_EQ(firstLine(again->prompts()[0]),
            "Write a one-paragraph description of the function bad.");
  EXPECT_EQ(bad->Phase1Summary, "summary of bad\nWARNING: style: long function");
  EXPECT_EQ(bad->Interactions.size(), 2u);
}

TEST(EntitySummaryStage, NothingToDoMeansNoQueriesAndNoProgress) {
  PhaseHarness h;
  auto model = h.useModel(summaries());
  h.addEntity(1, "a")->Phase1Summary = "done";
  h.addEntity(2, "b")->Phase1Summary = "done too";
  h.addEntity(3, "dir")->EntityType = "folder";
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  EXPECT_TRUE(model->prompts().empty());
  EXPECT_EQ(h.d->progressName, "");
  EXPECT_EQ(h.d->total, 0);
}

TEST(EntitySummaryStage, DryRunStoresNothing) {
  PhaseHarness h({"http://127.0.0.1:9/v1"}, 3);
  for (int64_t i = 1; i <= 12; ++i)
    h.addEntity(i, "e" + std::to_string(i));
  h.d->DryRun = true;
  auto model = std::make_shared<FakeModel>(summaries());
  h.d->models = {model}; // never asked in a dry run
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  EXPECT_TRUE(model->prompts().empty());
  for (const auto& e : h.d->allEntities) {
    EXPECT_FALSE(e->Phase1Summary.has_value()) << e->Name;
    EXPECT_TRUE(e->Interactions.empty()) << e->Name;
  }
  EXPECT_EQ(h.d->completed, 12);
  EXPECT_EQ(h.d->tallies[0].validated, 12);
  EXPECT_EQ(h.d->tallies[0].answered, 0);
}

// A summary an earlier version stored in a dry run is no answer: the entity is asked.
TEST(EntitySummaryStage, StoredDryRunTextIsAskedAgain) {
  PhaseHarness h;
  auto model = h.useModel(summaries());
  h.addEntity(1, "a")->Phase1Summary = std::string(llm::kDryRunText);
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  ASSERT_EQ(model->prompts().size(), 1u);
  EXPECT_EQ(h.d->allEntities[0]->Phase1Summary, "summary of a\nWARNING: style: long function");
}

} // namespace
} // namespace kestrum::pipeline

#include "pipeline/phase_entity_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "llm/dry_run_model.h"
#include "phase_fixture.h"
#include "pipeline/answer_pool.h"
#include "pipeline/reuse.h"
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
  EXPECT_NE(prompts[1].find("- [LINT WARNING] on the first line (line 1)"), std::string::npos);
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

records::LintIssue finding(const std::string& path, int64_t line) {
  return records::LintIssue{0, path, line, 1, "warning", "unchecked error", "vet", ""};
}

// Findings are shown at their line within the body, so lines added or removed above an entity
// leave its prompt as it was, while a finding that moves within the body changes it. The store
// keeps the findings at their lines in the file.
TEST(EntitySummaryStage, FindingsArePlacedWithinTheBody) {
  PhaseHarness h;
  auto model = h.useModel(summaries());
  auto e = h.addEntity(1, "Run"); // lines 10 to 15
  auto& lint = (*h.d->store->LintIssues)["pkg/a.go"];
  struct Step {
    const char* what;
    int64_t start;   // the entity's first line
    int64_t finding; // the finding's line in the file
    bool asked;
  };
  const Step steps[] = {
      {"first run", 10, 12, true},          {"lines added above", 30, 32, false},
      {"lines removed above", 4, 6, false}, {"the finding moves within the body", 4, 7, true},
      {"both move down", 40, 43, false},
  };
  size_t asked = 0;
  for (const Step& step : steps) {
    e->Metadata.StartLine = step.start;
    e->Metadata.EndLine = step.start + 5;
    lint = {finding("pkg/a.go", step.finding)};
    const std::optional<std::string> before = e->Phase1Summary;
    ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
    asked += step.asked ? 1 : 0;
    const auto prompts = model->prompts();
    ASSERT_EQ(prompts.size(), asked) << step.what;
    const std::string shown = "- [LINT WARNING] unchecked error (line " +
                              std::to_string(step.finding - step.start + 1) + ")\n";
    EXPECT_NE(prompts.back().find(shown), std::string::npos) << step.what << prompts.back();
    if (!step.asked) {
      EXPECT_EQ(e->Phase1Summary, before) << step.what;
    }
    EXPECT_EQ(lint.at(0).Line, step.finding) << step.what;
  }
}

// A summary stored by a version that showed findings at their lines in the file stands while
// the entity's prompt would render as that version rendered it, and is keyed by the prompt as
// shown now from then on.
TEST(EntitySummaryStage, ASummaryAskedWithFindingsAtFileLinesStands) {
  PhaseHarness h;
  auto model = h.useModel(summaries());
  h.addEntity(1, "Run");
  (*h.d->store->LintIssues)["pkg/a.go"] = {finding("pkg/a.go", 12)};
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  ASSERT_EQ(model->prompts().size(), 1u);
  const std::string now = model->prompts()[0];
  std::string before = now;
  before.replace(before.find("(line 3)"), 8, "(line 12)");
  auto& hashes = *h.d->store->InputHashes;
  const std::string key = reuse::entityKey(1);

  hashes[key] = reuse::hashOf(before);
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  EXPECT_EQ(model->prompts().size(), 1u);
  EXPECT_EQ(hashes.at(key), reuse::hashOf(now));

  hashes[key] = reuse::hashOf(before + "and more");
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  EXPECT_EQ(model->prompts().size(), 2u);
}

// An entity whose prompt was answered before for another record (one still in the store, or
// one this run's scan removed) takes that answer and its warnings without a request. Only an
// identical prompt counts: an entity alike in body but asked differently is asked.
TEST(EntitySummaryStage, APromptAnsweredForAnotherRecordIsNotAskedAgain) {
  struct Case {
    const char* what;
    std::string name;   // of the entity found in pkg/b.go; the earlier one is "Moved"
    bool sourceRemoved; // the earlier record left the store in this run's scan
    bool findingInside; // a lint finding inside the new entity
    bool asked;
  };
  const Case cases[] = {
      {"moved to another file", "Moved", false, false, false},
      {"its file renamed", "Moved", true, false, false},
      {"alike in body, another name", "Other", false, false, true},
      {"alike in body and name, a finding of its own", "Moved", false, true, true},
      {"removed and alike in body, another name", "Other", true, false, true},
  };
  for (const Case& c : cases) {
    kestrum::testing::LogCapture log;
    PhaseHarness h;
    auto model = h.useModel(summaries());
    auto source = h.addEntity(1, "Moved", "pkg/a.go");
    ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
    ASSERT_EQ(model->prompts().size(), 1u);
    const std::string sourceHash = h.d->store->InputHashes->at(reuse::entityKey(1));
    if (c.sourceRemoved) {
      retireEntity(h.d->retired, *h.d->store, 1);
      h.d->store->Entities->erase(1);
      h.d->store->InputHashes->erase(reuse::entityKey(1));
      h.d->allEntities.clear();
    }
    auto found = h.addEntity(2, c.name, "pkg/b.go");
    found->Body = source->Body;
    if (c.findingInside) (*h.d->store->LintIssues)["pkg/b.go"] = {finding("pkg/b.go", 21)};

    ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
    const auto prompts = model->prompts();
    ASSERT_EQ(prompts.size(), c.asked ? 2u : 1u) << c.what;
    if (c.asked) {
      EXPECT_NE(prompts[1], prompts[0]) << c.what;
      EXPECT_EQ(found->Phase1Summary, "summary of " + c.name + "\nWARNING: style: long function")
          << c.what;
      EXPECT_EQ(countOf(log.text(), "Reused answers of identical prompts"), 0u) << c.what;
      continue;
    }
    EXPECT_EQ(found->Phase1Summary, "summary of Moved\nWARNING: style: long function") << c.what;
    EXPECT_EQ(found->Phase1Warnings, source->Phase1Warnings) << c.what;
    EXPECT_TRUE(found->Interactions.empty()) << c.what;
    EXPECT_EQ(h.d->store->InputHashes->at(reuse::entityKey(2)), sourceHash) << c.what;
    EXPECT_EQ(h.d->tallies[0].reused, c.sourceRemoved ? 1 : 2) << c.what; // taken, and kept
    EXPECT_EQ(countOf(log.text(), "msg=\"Reused answers of identical prompts\" phase=1 count=1"),
              1u)
        << c.what;
    // Taken as if answered: the next run keeps it.
    ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
    EXPECT_EQ(model->prompts().size(), 1u) << c.what;
  }
}

// In a dry run an entity that would take an earlier answer is counted, and nothing is written.
TEST(EntitySummaryStage, DryRunCountsAnIdenticalPromptWithoutWriting) {
  PhaseHarness h;
  auto model = h.useModel(summaries());
  h.addEntity(1, "Moved", "pkg/a.go");
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  auto found = h.addEntity(2, "Moved", "pkg/b.go");
  h.d->DryRun = true;
  ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
  EXPECT_EQ(model->prompts().size(), 1u);
  EXPECT_FALSE(found->Phase1Summary.has_value());
  EXPECT_EQ(h.d->store->InputHashes->count(reuse::entityKey(2)), 0u);
  EXPECT_EQ(h.d->tallies[0].reused, 2); // the first one stands, the second is taken
  EXPECT_EQ(h.d->tallies[0].validated, 0);
}

// Each exchange is kept with its prompt, but only the latest ones: an entity asked again on
// every run does not make its record grow.
TEST(EntitySummaryStage, AnEntityAskedRunAfterRunKeepsItsLatestInteractions) {
  PhaseHarness h;
  auto model = h.useModel(summaries());
  auto e = h.addEntity(1, "Run");
  for (size_t run = 1; run <= 6; ++run) {
    e->Body = "func Run() { work(" + std::to_string(run) + ") }";
    ASSERT_TRUE(EntitySummaryStage(*h.d).ok());
    const auto prompts = model->prompts();
    ASSERT_EQ(prompts.size(), run);
    const size_t kept = std::min<size_t>(run, 3);
    ASSERT_EQ(e->Interactions.size(), kept) << run;
    for (size_t i = 0; i < kept; ++i)
      EXPECT_EQ(e->Interactions[i].Prompt, prompts[run - kept + i]) << run;
    EXPECT_EQ(e->Interactions.back().Response, *e->Phase1Summary);
  }
}

} // namespace
} // namespace kestrum::pipeline

// The bounded history of failed requests and the closing outcome line of a run.
#include "pipeline/phase_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phase_fixture.h"
#include "pipeline/run_outcome.h"

namespace kestrum::pipeline {
namespace {

// "S:r" is an interaction of stage S answered with r; "S:" one that failed.
std::vector<records::Interaction> interactions(const std::vector<std::string>& entries) {
  std::vector<records::Interaction> out;
  for (const auto& entry : entries) {
    records::Interaction i;
    i.Stage = entry.substr(0, entry.find(':'));
    i.Response = entry.substr(entry.find(':') + 1);
    out.push_back(i);
  }
  return out;
}

std::vector<std::string> stageAnswers(const std::vector<records::Interaction>& list) {
  std::vector<std::string> out;
  for (const auto& i : list)
    out.push_back(i.Stage + ":" + i.Response.str());
  return out;
}

TEST(AppendPending, KeepsTheLatestFailuresOfTheStageAndEverythingElse) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after; // once "P1" is appended as pending
  };
  const Case cases[] = {
      {{}, {"P1:"}},
      {{"P1:", "P1:"}, {"P1:", "P1:", "P1:"}},
      // The oldest failure of the stage goes; answers stay whatever their age.
      {{"P1:a", "P1:", "P1:", "P1:"}, {"P1:a", "P1:", "P1:", "P1:"}},
      {{"P1:", "P1:a", "P1:", "P1:", "P1:"}, {"P1:a", "P1:", "P1:", "P1:"}},
      // Other stages' failures are theirs to bound.
      {{"P2:", "P2:", "P2:", "P1:", "P1:"}, {"P2:", "P2:", "P2:", "P1:", "P1:", "P1:"}},
      // A history from before the bound shrinks to it at once.
      {{"P1:", "P1:", "P1:", "P1:", "P1:", "P1:b"}, {"P1:", "P1:", "P1:b", "P1:"}},
  };
  for (const Case& c : cases) {
    std::vector<records::Interaction> list = interactions(c.before);
    appendPending(list, pendingInteraction("P1", "prompt"));
    EXPECT_EQ(stageAnswers(list), c.after) << ::testing::PrintToString(c.before);
    EXPECT_EQ(list.back().Prompt, "prompt");
  }
}

TEST(ContextCopy, KeepsEveryFieldButTheInteractions) {
  records::EntityData e;
  e.ID = 7;
  e.Name = "pkg.Run";
  e.EntityType = "function";
  e.Signature = "func Run(n int) error";
  e.Body = "func Run(n int) error { return step(n) }";
  e.BodyHash = "ab12";
  e.Metadata = {3, 5, 40, 90, 3, "pkg/run.go", "go"};
  e.Callees = {"pkg.step"};
  e.Callers = {"main.main", "pkg.Loop"};
  e.TypeRefs = {"error"};
  e.Phase1Summary = "Runs n steps.";
  e.Phase1Warnings = {{"BUG", "n unchecked", "high", 4}};
  e.RefinedSummary = "Runs n steps, stopping at the first error.";
  e.RefinedWarnings = {{"STYLE", "name", "low", 3}};
  e.SimHash = 0xfeedULL;
  e.Interactions = {pendingInteraction("Phase 1: Summary", std::string(4096, 'p'))};
  e.ModelName = "m";
  e.Performance = records::PerformanceMetrics{1.5, 2.5, 30, 40};

  records::EntityData copy = contextCopy(e);
  EXPECT_TRUE(copy.Interactions.empty());
  copy.Interactions = e.Interactions;
  EXPECT_EQ(copy, e);
}

TEST(RunOutcome, OneLineOverTheFivePhasesAndTheFailedCount) {
  phasetest::PhaseHarness h;
  h.d->tallies[0] = PhaseTally{6, 2, 1, 0};
  h.d->tallies[4] = PhaseTally{0, 0, 1, 0};
  EXPECT_EQ(outcomeLine(*h.d),
            "Run outcome: phase 1 answered=6 reused=2 failed=1; phase 2 answered=0 reused=0 "
            "failed=0; phase 3 answered=0 reused=0 failed=0; phase 4 answered=0 reused=0 "
            "failed=0; phase 5 answered=0 reused=0 failed=1");
  EXPECT_EQ(failedItems(*h.d), 2);
  h.d->DryRun = true;
  h.d->tallies = {};
  h.d->tallies[1].validated = 4;
  EXPECT_EQ(outcomeLine(*h.d).substr(0, 72),
            "Run outcome: phase 1 validated=0 reused=0 failed=0; phase 2 validated=4 ");
  EXPECT_EQ(failedItems(*h.d), 0);
}

} // namespace
} // namespace kestrum::pipeline

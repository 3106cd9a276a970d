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
    out.push_back(i.Stage + ":" + i.Response);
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

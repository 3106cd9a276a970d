// The bounded history of requests and the closing outcome line of a run.
#include "pipeline/phase_status.h"

#include <gtest/gtest.h>

#include <array>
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
    // Splits at the first colon: "P1:a" gives stage P1 and response "a", and "P1:" gives an empty
    // response. With no colon, find returns npos, so the stage and the response both get the whole
    // entry.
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

TEST(AppendPending, KeepsTheLatestInteractionsWhateverTheirStageOrOutcome) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after; // once "P1" is appended as pending
  };
  // Every expected list holds at most three entries, with the new pending "P1:" last. Appending to
  // {P1:a, P2:b, P1:c} makes four entries, and the oldest, P1:a, is the one dropped.
  const Case cases[] = {
      {{}, {"P1:"}},
      {{"P1:", "P1:"}, {"P1:", "P1:", "P1:"}},
      {{"P1:a", "P2:b"}, {"P1:a", "P2:b", "P1:"}},
      // The oldest go first, answered or not, of this stage or another.
      {{"P1:a", "P2:b", "P1:c"}, {"P2:b", "P1:c", "P1:"}},
      {{"P1:a", "P1:", "P1:", "P1:"}, {"P1:", "P1:", "P1:"}},
      {{"P2:", "P2:x", "P2:", "P1:y", "P1:"}, {"P1:y", "P1:", "P1:"}},
      // A history from before the bound shrinks to it at once.
      {{"P1:", "P1:", "P1:", "P1:", "P1:", "P1:b"}, {"P1:", "P1:b", "P1:"}},
  };
  for (const Case& c : cases) {
    std::vector<records::Interaction> list = interactions(c.before);
    // The pending entry has stage P1, prompt "prompt" and an empty response, so it shows as "P1:"
    // in the expected lists.
    appendPending(list, pendingInteraction("P1", "prompt"));
    EXPECT_EQ(stageAnswers(list), c.after) << ::testing::PrintToString(c.before);
    // In every case the new entry is the last one kept, whatever was dropped before it.
    EXPECT_EQ(list.back().Prompt, "prompt");
  }
}

TEST(ContextCopy, KeepsEveryFieldButTheInteractions) {
  // Every field gets a value other than its default, so any field contextCopy failed to carry
  // would make the comparison below fail.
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
  // A single interaction with a 4096-character prompt, which the copy must leave out.
  e.Interactions = {pendingInteraction("Phase 1: Summary", std::string(4096, 'p'))};
  e.ModelName = "m";
  e.Performance = records::PerformanceMetrics{
      .PromptTPS = 1.5, .NewTPS = 2.5, .PromptTokens = 30, .NewTokens = 40};

  records::EntityData copy = contextCopy(e);
  EXPECT_TRUE(copy.Interactions.empty());
  // Puts the interactions back, so the whole-object equality checks that nothing else differs.
  copy.Interactions = e.Interactions;
  EXPECT_EQ(copy, e);
}

// A tally of a phase the run began: `queued` to ask, `started` of them, `ended` of those.
PhaseTally begun(PhaseTally t, int64_t queued, int64_t started, int64_t ended, bool over) {
  t.queued = queued;
  t.started = started;
  t.ended = ended;
  // A phase the run got through is kEnded; one it stopped in is kBegun.
  t.reach = over ? PhaseReach::kEnded : PhaseReach::kBegun;
  return t;
}

TEST(RunOutcome, OneLineOverTheFivePhasesAndWhatTheStoreHolds) {
  struct Case {
    const char* name;
    std::array<PhaseTally, kPhaseCount> tallies;
    SavedState saved;
    bool lastSaveFailed;
    const char* phases; // the line between "Run outcome:" and " store"
    const char* store;
    int64_t failed;
  };
  // A default tally with planned = 4. Every phase left like this reports not_reached=4 and adds 4
  // to failedItems.
  PhaseTally ahead; // never begun, its items counted before the phases
  ahead.planned = 4;
  PhaseTally skipped;
  skipped.reach = PhaseReach::kSkipped;
  // The six store counts appear in order as entities, summarized, refined, files, folders and
  // project. The third field decides last_save: false gives none, and true gives ok, or failed
  // when lastSaveFailed is set.
  const SavedState loaded{{8, 6, 5, 2, 1, true}, {}, false};
  const SavedState committed{{8, 7, 0, 0, 0, false}, {}, true};
  // The first four tally values read as answered, reused, failed and validated. Abandoned is
  // started minus ended, and not_reached is queued minus started. In the second case, phase 2 has
  // queued 7, started 6 and ended 4, so abandoned=2 and not_reached=1. failedItems then adds
  // failed 1, abandoned 2, not_reached 1 and 4 for each of the three phases ahead: 16.
  const Case cases[] = {
      {"finished, one item and the audit failed",
       {begun({6, 2, 1, 0}, 7, 7, 7, true), begun({}, 0, 0, 0, true), begun({}, 0, 0, 0, true),
        begun({}, 0, 0, 0, true), begun({0, 0, 1, 0}, 0, 0, 0, true)},
       committed,
       false,
       " phase 1 answered=6 reused=2 failed=1 abandoned=0 not_reached=0; phase 2 answered=0 "
       "reused=0 failed=0 abandoned=0 not_reached=0; phase 3 answered=0 reused=0 failed=0 "
       "abandoned=0 not_reached=0; phase 4 answered=0 reused=0 failed=0 abandoned=0 "
       "not_reached=0; phase 5 answered=0 reused=0 failed=1 abandoned=0 not_reached=0;",
       " store entities=8 summarized=7 refined=0 files=0 folders=0 project=0 last_save=ok",
       2},
      {"stopped in phase 2 with requests in flight",
       {begun({5, 1, 0, 0}, 5, 5, 5, true), begun({3, 0, 1, 0}, 7, 6, 4, false), ahead, ahead,
        ahead},
       committed,
       false,
       " phase 1 answered=5 reused=1 failed=0 abandoned=0 not_reached=0; phase 2 answered=3 "
       "reused=0 failed=1 abandoned=2 not_reached=1; phase 3 answered=0 reused=0 failed=0 "
       "abandoned=0 not_reached=4; phase 4 answered=0 reused=0 failed=0 abandoned=0 "
       "not_reached=4; phase 5 answered=0 reused=0 failed=0 abandoned=0 not_reached=4;",
       " store entities=8 summarized=7 refined=0 files=0 folders=0 project=0 last_save=ok",
       1 + 2 + 1 + 12},
      {"every endpoint gone in phase 1, the last save failed",
       {begun({0, 0, 5, 0}, 7, 5, 5, true), ahead, ahead, ahead, ahead},
       committed,
       true,
       " phase 1 answered=0 reused=0 failed=5 abandoned=0 not_reached=2; phase 2 answered=0 "
       "reused=0 failed=0 abandoned=0 not_reached=4; phase 3 answered=0 reused=0 failed=0 "
       "abandoned=0 not_reached=4; phase 4 answered=0 reused=0 failed=0 abandoned=0 "
       "not_reached=4; phase 5 answered=0 reused=0 failed=0 abandoned=0 not_reached=4;",
       " store entities=8 summarized=7 refined=0 files=0 folders=0 project=0 last_save=failed",
       5 + 2 + 16},
      {"resumed at phase 5, nothing saved yet",
       {skipped, skipped, skipped, skipped, begun({1, 0, 0, 0}, 1, 1, 1, false)},
       loaded,
       false,
       " phase 1 answered=0 reused=0 failed=0 abandoned=0 not_reached=0; phase 2 answered=0 "
       "reused=0 failed=0 abandoned=0 not_reached=0; phase 3 answered=0 reused=0 failed=0 "
       "abandoned=0 not_reached=0; phase 4 answered=0 reused=0 failed=0 abandoned=0 "
       "not_reached=0; phase 5 answered=1 reused=0 failed=0 abandoned=0 not_reached=0;",
       " store entities=8 summarized=6 refined=5 files=2 folders=1 project=1 last_save=none",
       0},
      {"stopped before the phases knew their items",
       {PhaseTally{}, PhaseTally{}, PhaseTally{}, PhaseTally{}, PhaseTally{}},
       loaded,
       false,
       " phase 1 answered=0 reused=0 failed=0 abandoned=0 not_reached=all; phase 2 answered=0 "
       "reused=0 failed=0 abandoned=0 not_reached=all; phase 3 answered=0 reused=0 failed=0 "
       "abandoned=0 not_reached=all; phase 4 answered=0 reused=0 failed=0 abandoned=0 "
       "not_reached=all; phase 5 answered=0 reused=0 failed=0 abandoned=0 not_reached=all;",
       " store entities=8 summarized=6 refined=5 files=2 folders=1 project=1 last_save=none",
       0},
  };
  // Each case gets a fresh harness. Its fields are set while Documenter::Lock is held, and the
  // block releases the lock before outcomeLine and failedItems are called.
  for (const Case& c : cases) {
    phasetest::PhaseHarness h;
    {
      Documenter::Lock lock(*h.d);
      h.d->tallies = c.tallies;
      h.d->saved = c.saved;
      h.d->lastSaveFailed = c.lastSaveFailed;
    }
    // Skipped phases report not_reached=0, and a tally never given a count reports
    // not_reached=all. Neither adds to failedItems, as the last two cases, which expect 0, show.
    EXPECT_EQ(outcomeLine(*h.d), std::string("Run outcome:") + c.phases + c.store) << c.name;
    EXPECT_EQ(failedItems(*h.d), c.failed) << c.name;
  }
}

TEST(RunOutcome, ADryRunReportsValidatedPrompts) {
  phasetest::PhaseHarness h;
  h.d->DryRun = true;
  h.d->tallies[1] = begun({0, 0, 0, 4}, 4, 4, 4, true);
  // In a dry run the first column reads validated, taken from the fourth tally value. rfind from
  // position 0 returning 0 makes this a prefix check.
  EXPECT_EQ(outcomeLine(*h.d).rfind("Run outcome: phase 1 validated=0 reused=0 failed=0 "
                                    "abandoned=0 not_reached=all; phase 2 validated=4 reused=0 "
                                    "failed=0 abandoned=0 not_reached=0; phase 3 ",
                                    0),
            0u)
      << outcomeLine(*h.d);
  // Validated prompts are not failures, and phase 1's untouched tally shows not_reached=all, which
  // adds nothing.
  EXPECT_EQ(failedItems(*h.d), 0);
}

// The commit records what it wrote and the counts it was written with, for the report a stop
// prints; a failed commit leaves the record of the last good one.
TEST(RunOutcome, TheCommittedLineIsTheOneOfTheLatestGoodCommit) {
  phasetest::PhaseHarness h;
  // First a commit with every tally at its default, then one after phase 1 is given queued 5,
  // started 4 and ended 2.
  ASSERT_TRUE(CommitToStore(*h.d).ok());
  {
    Documenter::Lock lock(*h.d);
    h.d->tallies[0] = begun({2, 0, 0, 0}, 5, 4, 2, false);
  }
  ASSERT_TRUE(CommitToStore(*h.d).ok());
  {
    Documenter::Lock lock(*h.d);
    // Changed after the second commit, so only the live line sees it.
    h.d->tallies[0].answered = 3; // an answer after the commit
    h.d->tallies[0].ended = 3;
  }
  // The committed line keeps the second commit's counts: answered 2, abandoned 4 - 2 = 2 and
  // not_reached 5 - 4 = 1. The live line has ended 3, so it shows abandoned 1.
  EXPECT_NE(committedOutcomeLine(*h.d).find(
                "phase 1 answered=2 reused=0 failed=0 abandoned=2 not_reached=1;"),
            std::string::npos)
      << committedOutcomeLine(*h.d);
  EXPECT_NE(outcomeLine(*h.d).find("phase 1 answered=3 reused=0 failed=0 abandoned=1 "
                                   "not_reached=1;"),
            std::string::npos)
      << outcomeLine(*h.d);
}

} // namespace
} // namespace kestrum::pipeline

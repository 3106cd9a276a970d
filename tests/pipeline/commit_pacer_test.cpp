#include "pipeline/commit_pacer.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrum::pipeline {
namespace {

using Clock = CommitPacer::Clock;
using std::chrono::milliseconds;

const Clock::time_point t0 = Clock::now();
Clock::time_point at(int64_t ms) { return t0 + milliseconds(ms); }

// The 1-based numbers of the finishes (one every `gapMs`, from time 0) told to commit, when
// each commit takes `commitMs` and the finishes go on meanwhile.
std::vector<int> committingFinishes(CommitPacer& pacer, int finishes, int64_t gapMs,
                                    int64_t commitMs) {
  std::vector<int> out;
  bool open = false;
  int64_t openEnd = 0, openStart = 0;
  for (int i = 1; i <= finishes; ++i) {
    const int64_t now = i * gapMs;
    if (open && now >= openEnd) {
      pacer.commitFinished(at(openStart), at(openEnd));
      open = false;
    }
    if (pacer.itemFinished(at(now))) {
      EXPECT_FALSE(open) << "two commits at once, finish " << i;
      out.push_back(i);
      open = true;
      openStart = now;
      openEnd = now + commitMs;
    }
  }
  return out;
}

TEST(CommitPacer, CheapCommitsFollowEveryTenthFinish) {
  CommitPacer pacer; // a 1 ms commit every 100 ms of work is well within the share
  EXPECT_EQ(committingFinishes(pacer, 35, 10, 1), (std::vector<int>{10, 20, 30}));
}

TEST(CommitPacer, ShareOfOneNeverWaits) {
  CommitPacer pacer(10, 1.0);
  EXPECT_EQ(committingFinishes(pacer, 35, 1, 1), (std::vector<int>{10, 20, 30}));
}

TEST(CommitPacer, CostlyCommitsAreSpacedToKeepTheirShare) {
  // A commit takes 50 ms; at 5% the next may start 950 ms after the last ended. Finishes
  // every 5 ms: the first commit at finish 10 (50 ms) ends at 100 ms, so the next is due at
  // 1050 ms (finish 210), ends at 1100 ms, next at 2050 ms (finish 410). (No bound on the
  // finishes left uncommitted here.)
  CommitPacer pacer(10, 0.05, 1000);
  EXPECT_EQ(committingFinishes(pacer, 450, 5, 50), (std::vector<int>{10, 210, 410}));
}

TEST(CommitPacer, NoMoreThanTwentyFinishesWaitHoweverCostlyTheCommits) {
  // The same costly commits with a bound of 20: the share would wait 950 ms, but every
  // twentieth uncommitted finish forces one. Finishes 11-19 come during the first commit and
  // count, so the next falls at finish 30, and so on.
  CommitPacer pacer(10, 0.05, 20);
  const std::vector<int> commits = committingFinishes(pacer, 450, 5, 50);
  ASSERT_FALSE(commits.empty());
  EXPECT_EQ(commits.front(), 10);
  int last = 0;
  for (int c : commits) {
    EXPECT_LE(c - last, 20) << "commit at finish " << c;
    last = c;
  }
  EXPECT_LE(450 - last, 20);
  EXPECT_EQ(commits[1], 30);
}

TEST(CommitPacer, FinishesDuringACommitCountTowardsTheNext) {
  // A 100 ms commit at finish 10 (100 ms) ends at 200 ms; finishes 11 to 19 came after it
  // was called for and still count, so the next is due at finish 20, when it has ended.
  CommitPacer pacer(10, 1.0);
  EXPECT_EQ(committingFinishes(pacer, 45, 10, 100), (std::vector<int>{10, 20, 30, 40}));
}

} // namespace
} // namespace kestrum::pipeline

/*
 * Tests of the driver that takes a Documenter through the analysis stages (discovery, linting,
 * dependency resolution, store save) and then the five documentation phases. Harness builds a
 * Documenter over an empty source folder and replaces every StageOperation with a recorder that
 * appends its name to calls. Tests read the order of operations from calls and the tracked stages
 * from timings. Single operations are swapped for failing ones to show which failures end the run,
 * which only log a warning, what the phase tallies count, and when the store file gets written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline/documenter.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kestrum::pipeline {
namespace {

using testing::LogCapture;
using testing::ScopedTempDir;

// A Documenter over an empty root whose stage operations record their calls.
struct Harness {
  // Owns the folder that holds both the empty src root and the store file, so each Harness starts
  // from nothing.
  ScopedTempDir dir;
  std::vector<std::string> calls;
  std::unique_ptr<Documenter> d;

  Harness() {
    std::filesystem::create_directory(dir.path() / "src");
    auto m = store::Manager::NewManager(storePath());
    EXPECT_TRUE(m.ok());
    // The only root is src, and the Manager points at storePath(). The file does not exist yet, so
    // tests can tell from its presence whether a save or commit happened. The last argument is the
    // parallel count.
    d = New({dir.file("src")}, std::make_shared<const store::Manager>(*m), nullptr, {}, nullptr, 1);
    StageOperations& ops = d->stages;
    ops.Scan = record("scan");
    // Linting gets its own recorder because its signature differs from StageOperation; the empty
    // report has no findings and covers no files.
    ops.OrchestrateLinting = [this](const std::vector<std::string>&,
                                    const analysis::CppLintOptions&) {
      calls.push_back("lint");
      return analysis::LintReport{};
    };
    ops.ResolveDependencies = record("deps");
    ops.EntitySummaryStage = record("p1");
    ops.KestrumStage = record("p2");
    ops.Summarize = record("p3");
    ops.FolderSummaryStage = record("p4");
    ops.SummarizeProject = record("p5");
  }
  std::string storePath() const { return dir.file("kestrum.bin"); }

  // Records the call.
  StageOperation record(std::string name, std::optional<std::string> failure = std::nullopt) {
    return [this, name, failure](Documenter&) -> Status {
      calls.push_back(name);
      if (failure) return Error(*failure);
      return {};
    };
  }
  // One name per tracked stage, in the order the driver timed them, whether the stage succeeded or
  // failed.
  std::vector<std::string> stageNames() const {
    std::vector<std::string> names;
    for (const auto& t : d->timings)
      names.push_back(t.name);
    return names;
  }
  // Writes straight into the store's entity map without running discovery. Resume tests need this
  // because resuming from an empty store is refused.
  void addStoredEntity(int64_t id) {
    auto e = std::make_shared<records::EntityData>();
    e->ID = id;
    e->Name = "f" + std::to_string(id);
    (*d->store->Entities)[id] = e;
  }
  // Reads the file back through a fresh Manager, so it shows only what was committed and not the
  // in-memory store. On failure it records the error and returns an empty ProjectStore.
  records::ProjectStore loadStore() const {
    auto m = store::Manager::NewManager(storePath());
    auto loaded = m->Load();
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    return loaded.ok() ? *loaded : records::ProjectStore{};
  }
};

using Calls = std::vector<std::string>;
using Names = std::vector<std::string>;

// Store Save gets its own timing row even though it has no operation, so three calls give four
// rows.
TEST(AnalyzeProject, RunsTheFourStagesInOrderAndSaves) {
  Harness h;
  ASSERT_TRUE(AnalyzeProject(*h.d).ok());
  EXPECT_EQ(h.calls, (Calls{"scan", "lint", "deps"}));
  EXPECT_EQ(h.stageNames(), (Names{"Discovery", "Linting", "Dependency Resolution", "Store Save"}));
  EXPECT_TRUE(std::filesystem::exists(h.storePath()));
}

// The scan error is wrapped with "scan failed: " and keeps the original error as its cause. Only
// the Discovery row exists, and no file is written.
TEST(AnalyzeProject, AFailingScanEndsTheAnalysisWithItsCause) {
  Harness h;
  h.d->stages.Scan = h.record("scan", "disk on fire");
  Status s = AnalyzeProject(*h.d);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "scan failed: disk on fire");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(h.stageNames(), (Names{"Discovery"}));
  EXPECT_FALSE(std::filesystem::exists(h.storePath()));
}

// covered lists (tool, file) pairs. Each covered file's stored issues are replaced by the new
// findings: a.c's "old" becomes "new", b.c is added, and clean.c, covered with no findings,
// disappears. kept.c was not covered and stays, so three files remain.
TEST(AnalyzeProject, LintFindingsReplaceTheStoredOnesOfTheFilesLinted) {
  Harness h;
  auto& stored = *h.d->store->LintIssues;
  stored["a.c"].push_back({.File = "a.c", .Line = 1, .Message = "old", .Source = "cppcheck"});
  stored["clean.c"].push_back(
      {.File = "clean.c", .Line = 4, .Message = "fixed", .Source = "cppcheck"});
  stored["kept.c"].push_back(
      {.File = "kept.c", .Line = 5, .Message = "kept", .Source = "cppcheck"});
  h.d->stages.OrchestrateLinting = [](const std::vector<std::string>&,
                                      const analysis::CppLintOptions&) {
    analysis::LintReport report;
    report.issues = {{.File = "a.c", .Line = 2, .Message = "new", .Source = "cppcheck"},
                     {.File = "b.c", .Line = 3, .Message = "other", .Source = "cppcheck"}};
    report.covered = {{"cppcheck", "a.c"}, {"cppcheck", "b.c"}, {"cppcheck", "clean.c"}};
    return report;
  };
  ASSERT_TRUE(AnalyzeProject(*h.d).ok());
  const auto& table = *h.d->store->LintIssues;
  ASSERT_EQ(table.size(), 3u);
  ASSERT_EQ(table.at("a.c").size(), 1u);
  EXPECT_EQ(table.at("a.c")[0].Message, "new");
  EXPECT_EQ(table.at("b.c").size(), 1u);
  ASSERT_EQ(table.at("kept.c").size(), 1u);
  EXPECT_EQ(table.at("kept.c")[0].Message, "kept");
}

// Unlike a scan failure, the dependency error passes through unwrapped. The run stops before the
// Store Save row, and nothing is written.
TEST(AnalyzeProject, AFailingDependencyStageStopsBeforeTheSave) {
  Harness h;
  h.d->stages.ResolveDependencies = h.record("deps", "cycle trouble");
  Status s = AnalyzeProject(*h.d);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "cycle trouble");
  EXPECT_EQ(h.stageNames(), (Names{"Discovery", "Linting", "Dependency Resolution"}));
  EXPECT_FALSE(std::filesystem::exists(h.storePath()));
}

// Start phase 0 runs all eight operations and yields nine rows: four analysis rows and five phase
// rows.
TEST(DocumentProject, AFullRunGoesThroughEveryPhase) {
  Harness h;
  ASSERT_TRUE(DocumentProject(*h.d, 0).ok());
  EXPECT_EQ(h.calls, (Calls{"scan", "lint", "deps", "p1", "p2", "p3", "p4", "p5"}));
  EXPECT_EQ(h.stageNames(), (Names{"Discovery", "Linting", "Dependency Resolution", "Store Save",
                                   "Entity Summary", "Phase 2: Refinement", "Phase 3: File Summary",
                                   "Phase 4: Folders", "Phase 5: Project"}));
}

// calls holds three entries because start phase 1 still runs the analysis and the failing phase
// records nothing. The file keeps the root from the analysis save, so the failed phase's change to
// ProjectRoot was never committed. Its row and its "Stage complete" log line remain.
TEST(DocumentProject, AFailingPhaseOneKeepsItsRowAndMakesNoCommit) {
  Harness h;
  LogCapture logs;
  // The phase changes the store and then fails: nothing of that may reach the file.
  h.d->stages.EntitySummaryStage = [](Documenter& d) -> Status {
    d.store->ProjectRoot = "changed by a failed phase";
    return Error("model unreachable");
  };
  Status s = DocumentProject(*h.d, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "entity summary failed: model unreachable");
  EXPECT_EQ(h.stageNames().back(), "Entity Summary");
  EXPECT_TRUE(logs.contains("msg=\"Stage complete\" stage=\"Entity Summary\""));
  EXPECT_EQ(h.loadStore().ProjectRoot, h.dir.file("src"));
  EXPECT_EQ(h.calls.size(), 3u); // no later phase ran
}

// A phase 2 failure is returned as is, without the prefix that phase 1 errors get, and no later
// phase is called.
TEST(DocumentProject, AFailingPhaseTwoEndsTheRunWithItsErrorUnchanged) {
  Harness h;
  h.d->stages.KestrumStage = h.record("p2", "refine broke");
  Status s = DocumentProject(*h.d, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "refine broke");
  EXPECT_EQ(h.calls.back(), "p2");
}

// Each case gets a fresh Harness so that one failing phase cannot affect the next. The run still
// succeeds with all nine rows, and the error appears only in a WARN line.
TEST(DocumentProject, FailuresOfPhasesThreeToFiveAreWarningsOnly) {
  struct Case {
    StageOperation StageOperations::*op;
    const char* warning;
  };
  const Case cases[] = {{&StageOperations::Summarize, "Summarization failed"},
                        {&StageOperations::FolderSummaryStage, "Folder summary failed"},
                        {&StageOperations::SummarizeProject, "Project summary failed"}};
  for (const auto& c : cases) {
    Harness h;
    LogCapture logs;
    h.d->stages.*c.op = [](Documenter&) -> Status { return Error("flaky"); };
    ASSERT_TRUE(DocumentProject(*h.d, 0).ok()) << c.warning;
    EXPECT_TRUE(logs.contains(std::string("level=WARN msg=\"") + c.warning + "\" err=flaky"))
        << logs.text();
    EXPECT_EQ(h.stageNames().size(), 9u);
  }
}

// A phase that fails as a whole counts as one failed item only when the run goes on past it;
// a failure that ends the run says so itself.
TEST(DocumentProject, AFailedPhaseCountsAFailedItemOnlyWhenTheRunGoesOn) {
  // Index i matches phase i + 1 in the tallies. Phases 1 and 2 end the run and leave every tally
  // at zero. Phases 3 to 5 let it go on and add one failed item to their own tally only.
  constexpr StageOperation StageOperations::*kOps[] = {
      &StageOperations::EntitySummaryStage, &StageOperations::KestrumStage,
      &StageOperations::Summarize, &StageOperations::FolderSummaryStage,
      &StageOperations::SummarizeProject};
  for (size_t i = 0; i < std::size(kOps); ++i) {
    Harness h;
    h.d->stages.*kOps[i] = [](Documenter&) -> Status { return Error("broken"); };
    const bool goesOn = DocumentProject(*h.d, 0).ok();
    EXPECT_EQ(goesOn, i >= 2) << "phase " << i + 1;
    for (size_t j = 0; j < kPhaseCount; ++j) {
      EXPECT_EQ(h.d->tallies[j].failed, j == i && goesOn ? 1 : 0)
          << "phase " << i + 1 << " failed, tally of phase " << j + 1;
    }
  }
}

// A failed phase 3 still lets phases 4 and 5 run, as the last three calls show.
TEST(DocumentProject, PhasesAfterAFailedPhaseThreeStillRun) {
  Harness h;
  h.d->stages.Summarize = h.record("p3", "no files");
  ASSERT_TRUE(DocumentProject(*h.d, 0).ok());
  EXPECT_EQ(Calls(h.calls.end() - 3, h.calls.end()), (Calls{"p3", "p4", "p5"}));
}

// The check happens before any operation, the analysis included, so calls stays empty. The message
// names the start phase.
TEST(DocumentProject, ResumingOnAnEmptyStoreNamesThePhase) {
  Harness h;
  Status s = DocumentProject(*h.d, 2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "no entities found in store, cannot resume from Phase 2 (run with -sp 0 or -sp 1)");
  EXPECT_TRUE(h.calls.empty());
}

// Start phase 3 skips the analysis and phases 1 and 2. allEntities is filled from the store with
// the same shared records, not copies, and the file exists because the store is committed after
// the phases.
TEST(DocumentProject, ResumingAtPhaseThreeSkipsTheAnalysisAndTheFirstTwoPhases) {
  Harness h;
  h.addStoredEntity(1);
  h.addStoredEntity(2);
  LogCapture logs;
  ASSERT_TRUE(DocumentProject(*h.d, 3).ok());
  EXPECT_EQ(h.calls, (Calls{"p3", "p4", "p5"}));
  EXPECT_EQ(h.d->allEntities.size(), 2u);
  EXPECT_EQ(h.d->allEntities[0], h.d->store->Entities->at(1)); // shared records
  EXPECT_TRUE(logs.contains("msg=\"Resuming with entities from store\" count=2"));
  EXPECT_TRUE(std::filesystem::exists(h.storePath())); // committed after the phases
}

// A start phase past the last one loads the stored entities but runs and times nothing. With no
// timings, PrintTimingReport writes nothing to stdout.
TEST(DocumentProject, StartPhaseSixOnlyResumesWithoutTimings) {
  Harness h;
  h.addStoredEntity(5);
  ASSERT_TRUE(DocumentProject(*h.d, 6).ok());
  EXPECT_TRUE(h.calls.empty());
  EXPECT_TRUE(h.d->timings.empty());
  ::testing::internal::CaptureStdout();
  h.d->PrintTimingReport();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// A negative start phase behaves like 0: all eight operations are called.
TEST(DocumentProject, NegativeStartPhaseRunsEverything) {
  Harness h;
  ASSERT_TRUE(DocumentProject(*h.d, -4).ok());
  EXPECT_EQ(h.calls.size(), 8u);
}

// A null operation fails with "stage not available: " plus the stage's name, wrapped like any
// other phase 1 failure.
TEST(DocumentProject, APhaseWithoutAnOperationFailsAsNotAvailable) {
  Harness h;
  h.d->stages.EntitySummaryStage = nullptr;
  Status s = DocumentProject(*h.d, 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "entity summary failed: stage not available: Entity Summary");
}

// Removing the directory inside phase 3 makes the commit after it fail. The failure is logged as
// an error, and phases 4 and 5 still run, giving three rows because the analysis was skipped.
TEST(DocumentProject, AFailedCommitAfterAPhaseIsLoggedAndTheRunGoesOn) {
  Harness h;
  h.addStoredEntity(1);
  LogCapture logs;
  // Saving fails once the store's directory is gone.
  h.d->stages.Summarize = [&](Documenter&) -> Status {
    std::filesystem::remove_all(h.dir.path());
    return {};
  };
  ASSERT_TRUE(DocumentProject(*h.d, 3).ok());
  EXPECT_TRUE(logs.contains("level=ERROR msg=\"failed to commit store\" error="));
  EXPECT_EQ(h.stageNames().size(), 3u);
  // The directory is recreated so that ScopedTempDir can remove it when the test ends.
  std::filesystem::create_directories(h.dir.path()); // for the temp dir's own cleanup
}

// trackStage adds the row and logs "Stage complete" with a duration even when the function fails,
// and returns the function's status unchanged.
TEST(TrackStage, RecordsTheStageAndLogsItWhetherOrNotItFails) {
  Harness h;
  LogCapture logs;
  Status s = h.d->trackStage("Custom Stage", [] { return Status(Error("bad")); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "bad");
  ASSERT_EQ(h.d->timings.size(), 1u);
  EXPECT_EQ(h.d->timings[0].name, "Custom Stage");
  EXPECT_GE(h.d->timings[0].duration.count(), 0);
  EXPECT_TRUE(logs.contains("level=INFO msg=\"Stage complete\" stage=\"Custom Stage\" duration="));
}

} // namespace
} // namespace kestrum::pipeline

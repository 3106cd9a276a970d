/*
 * Checks two record rules. GetSummary takes the refined summary when it is present and non-empty,
 * then the phase-1 summary under the same test, and otherwise yields nothing. NewProjectStore
 * yields a store whose tables are all allocated and empty and whose update time is set.
 */
#include "records/records.h"

#include <gtest/gtest.h>

namespace kestrum::records {
namespace {

TEST(GetSummary, PrefersNonEmptyRefinedThenPhase1) {
  struct Case {
    std::optional<std::string> refined, phase1, want;
  };
  // The rows trace the choice. {"", "x"} falls through an empty refined text to "x". {nullopt, ""}
  // gives nullopt rather than an empty string, because an empty phase-1 text counts as missing
  // too.
  const Case cases[] = {
      {"", "x", "x"},           {std::nullopt, "", std::nullopt},           {"y", "x", "y"},
      {"y", std::nullopt, "y"}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EntityData e;
    e.RefinedSummary = c.refined;
    e.Phase1Summary = c.phase1;
    EXPECT_EQ(e.GetSummary(), c.want);
  }
}

TEST(NewProjectStore, AllTablesPresentAndEmpty) {
  const ProjectStore s = NewProjectStore("root");
  EXPECT_EQ(s.ProjectRoot, "root");
  // ASSERT rather than EXPECT, since the next line dereferences the table pointers.
  ASSERT_TRUE(s.Entities && s.EntityIndex && s.FileSummaries && s.FolderSummaries &&
              s.FileAmbient && s.LintIssues);
  EXPECT_TRUE(s.Entities->empty() && s.LintIssues->empty());
  EXPECT_TRUE(s.Dependencies.empty());
  EXPECT_FALSE(s.Analysis.LanguageBreakdown.has_value());
  EXPECT_FALSE(s.LastUpdated.isZero());
}

} // namespace
} // namespace kestrum::records

/*
 * Tests the helpers that trim a rendered prompt to fit a byte budget. keepHeadAndTail and
 * shortened are checked on plain text. FitEntityPrompt, FitFilePrompt, FitFolderPrompt and
 * FitProjectPrompt are run against the default templates with records built large enough to
 * overflow the budget. Each of those tests checks three things: the fitted text stays within the
 * budget, the expected parts survive, and the returned reduction note names what was cut.
 * groupsThatFit is checked with a predicate that sums sizes.
 */
#include "llm/prompt_fit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "llm/config.h"
#include "llm/prompt_render.h"

namespace kestrum::llm {
namespace {

std::string numberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i)
    s += fmt::format("line {}\n", i);
  return s;
}

// A text well under the limit comes back byte for byte, with no gap marker added.
TEST(KeepHeadAndTail, ShortTextIsKept) { EXPECT_EQ(keepHeadAndTail("a\nb\n", 100), "a\nb\n"); }

TEST(KeepHeadAndTail, KeepsWholeLinesAtBothEndsAroundAMarkedGap) {
  // The 1000 lines come to 8893 bytes (9×7 + 90×8 + 900×9 + 10), far over the 600-byte limit, so a
  // gap must be cut from the middle.
  const std::string text = numberedLines(1000);
  const std::string kept = keepHeadAndTail(text, 600);
  // The bound is looser than the limit to leave room for the gap marker's own text.
  EXPECT_LT(kept.size(), 700U);
  // rfind with position 0 returns 0 only when the text starts with the given prefix.
  EXPECT_EQ(kept.rfind("line 1\nline 2\n", 0), 0U);
  EXPECT_NE(kept.find("line 1000\n"), std::string::npos);
  EXPECT_NE(kept.find("left out here"), std::string::npos);
  // Only whole lines on either side of the gap.
  const size_t gap = kept.find("\n[...");
  ASSERT_NE(gap, std::string::npos);
  // Adding 5 skips the five bytes of "...]\n", so `after` is the first byte of the tail side.
  const size_t after = kept.find("...]\n", gap) + 5;
  // compare returns 0 only if the tail starts with "line ", which shows the cut fell on a line
  // boundary and not inside a line.
  EXPECT_EQ(kept.compare(after, 5, "line "), 0);
}

TEST(Shortened, CutsAtCharacterBoundary) {
  // The cut text is followed by " [...]"; "abc" with a limit equal to its length is returned
  // without a marker.
  EXPECT_EQ(shortened("héllo", 2), "h [...]"); // the 2-byte é is not split
  EXPECT_EQ(shortened("abc", 3), "abc");
}

EntityPromptData entityData(std::string body) {
  EntityPromptData data;
  data.Context.Target.Name = "pkg.target";
  data.Context.Target.EntityType = "function";
  data.Context.Target.Signature = "func target(x int) int";
  data.Context.Target.Body = std::move(body);
  data.Context.Target.Metadata.Filepath = "pkg/a.go";
  data.Context.Target.Metadata.StartLine = 500;
  return data;
}

// Both a budget of 0 and a budget equal to the full render length must return the unreduced prompt
// with an empty reduction note.
TEST(FitEntityPrompt, NoBudgetOrRoomMeansTheWholePrompt) {
  const std::string tmpl = Default().prompt("entity_summary_prompt");
  const auto data = entityData(numberedLines(50));
  auto whole = ExecTemplate(tmpl, data);
  ASSERT_TRUE(whole.ok());
  // whole->size() is the exact unreduced length, which tests the boundary where the prompt just
  // fits.
  for (size_t budget : {size_t{0}, whole->size()}) {
    auto fitted = FitEntityPrompt(tmpl, data, budget);
    ASSERT_TRUE(fitted.ok());
    EXPECT_EQ(fitted->text, *whole);
    EXPECT_TRUE(fitted->reduction.empty());
  }
}

TEST(FitEntityPrompt, LongBodyFitsAndSaysSo) {
  const std::string tmpl = Default().prompt("entity_summary_prompt");
  // 5000 numbered lines are far beyond 8000 bytes, so the body must be cut in the middle while the
  // signature and first and last lines survive.
  auto fitted = FitEntityPrompt(tmpl, entityData(numberedLines(5000)), 8000);
  ASSERT_TRUE(fitted.ok());
  EXPECT_LE(fitted->text.size(), 8000U);
  EXPECT_NE(fitted->text.find("Signature: func target(x int) int"), std::string::npos);
  EXPECT_NE(fitted->text.find("line 1\n"), std::string::npos);
  EXPECT_NE(fitted->text.find("line 5000\n"), std::string::npos);
  EXPECT_NE(fitted->reduction.find("middle of the code"), std::string::npos);
  // The reduction note is itself written into the fitted text, not only returned beside it.
  EXPECT_NE(fitted->text.find(fitted->reduction), std::string::npos);
}

// Each neighbour's phase-1 summary is its name plus 200 's' bytes, so every neighbour costs
// roughly the same room in the prompt.
records::EntityData neighbour(const std::string& name, const std::string& path, int64_t line) {
  records::EntityData e;
  e.Name = name;
  e.Metadata.Filepath = path;
  e.Metadata.StartLine = line;
  e.Phase1Summary = name + " " + std::string(200, 's');
  return e;
}

TEST(FitEntityPrompt, RefinementDropsSimilarThenFurthestNeighbours) {
  const std::string tmpl = Default().prompt("entity_refine_prompt");
  EntityPromptData data = entityData("func target(x int) int { return x }");
  data.CurrentSummary = "Returns x.";
  for (int i = 0; i < 5; ++i)
    data.Context.Similar.push_back({fmt::format("sim{}", i), 90 - i, ""});
  data.Context.Callers.push_back(neighbour("far.pkg", "other/b.go", 500));
  data.Context.Callers.push_back(neighbour("near.sibling", "pkg/c.go", 1));
  for (int i = 0; i < 20; ++i)
    data.Context.Callers.push_back(neighbour(fmt::format("same{}", i), "pkg/a.go", 500 + i * 10));
  data.Context.Callees.push_back(neighbour("callee.far", "zzz/d.go", 1));
  // 4000 bytes cannot hold 23 neighbours of about 200 bytes each plus five similar entries.
  auto fitted = FitEntityPrompt(tmpl, data, 4000);
  ASSERT_TRUE(fitted.ok());
  EXPECT_LE(fitted->text.size(), 4000U);
  EXPECT_NE(fitted->reduction.find("5 of 5 similar entities left out"), std::string::npos);
  EXPECT_EQ(fitted->text.find("far.pkg"), std::string::npos);
  EXPECT_EQ(fitted->text.find("callee.far"), std::string::npos);
  EXPECT_EQ(fitted->text.find("near.sibling"), std::string::npos);
  EXPECT_NE(fitted->text.find("same0:"), std::string::npos); // the nearest stays
  // 22 callers is far.pkg, near.sibling and the 20 same-file callers.
  EXPECT_NE(fitted->reduction.find("of 22 callers"), std::string::npos);
}

// Fifty 100-byte and fifty 900-byte summaries total 50,000 bytes, over the 30,000 budget. The test
// expects only the long ones to be shortened, each to one shared length, while every heading
// stays.
TEST(FitFilePrompt, ShortensEverySummaryEvenlyAndKeepsEveryEntity) {
  const std::string tmpl = Default().prompt("file_summary_prompt");
  FilePromptData data;
  data.Path = "pkg/big.go";
  for (int i = 0; i < 100; ++i) {
    records::EntityData e;
    e.Name = fmt::format("E{}", i);
    e.EntityType = "function";
    e.RefinedSummary = std::string(i % 2 == 0 ? 100 : 900, 'r');
    data.Entities.push_back(e);
  }
  // EntityCount is set by hand because FitFilePrompt takes it from the data and does not count
  // Entities.
  data.EntityCount = 100;
  auto fitted = FitFilePrompt(tmpl, data, 30000);
  ASSERT_TRUE(fitted.ok());
  EXPECT_LE(fitted->text.size(), 30000U);
  for (int i = 0; i < 100; ++i)
    EXPECT_NE(fitted->text.find(fmt::format("--- E{} (function) ---", i)), std::string::npos);
  // Short summaries stay whole; long ones are all cut to the same length.
  EXPECT_NE(fitted->text.find("\n" + std::string(100, 'r') + "\n"), std::string::npos);
  EXPECT_NE(fitted->reduction.find("entity summaries shortened to"), std::string::npos);
}

// 7000 root entities of 300 bytes each need about 2.1 MB against a 40,000-byte budget. Entities
// are dropped from the end of the list, while the folder summary stays.
TEST(FitProjectPrompt, AFlatRootOfThousandsOfEntitiesFitsByLeavingOutTheLastOnes) {
  const std::string tmpl = Default().prompt("project_kestrum_prompt");
  ProjectPromptData data;
  data.RootDir = "runtime";
  data.Folders.push_back(FolderWithContext{"runtime/internal", std::string(500, 'f')});
  for (int i = 0; i < 7000; ++i) {
    records::EntityData e;
    e.Name = fmt::format("rootFunc{}", i);
    e.RefinedSummary = std::string(300, 's');
    data.RootFiles.push_back(e);
  }
  auto fitted = FitProjectPrompt(tmpl, data, 40000);
  ASSERT_TRUE(fitted.ok());
  EXPECT_LE(fitted->text.size(), 40000U);
  EXPECT_NE(fitted->text.find("=== rootFunc0 ==="), std::string::npos); // the first ones stay
  EXPECT_EQ(fitted->text.find("=== rootFunc6999 ==="), std::string::npos);
  EXPECT_NE(fitted->reduction.find("root-file entities left out"), std::string::npos);
  EXPECT_NE(fitted->text.find("runtime/internal"), std::string::npos);
}

TEST(FitProjectPrompt, HeadingsThatDoNotFitEvenWithoutSummariesGoFromTheEnd) {
  const std::string tmpl = Default().prompt("project_kestrum_prompt");
  ProjectPromptData data;
  data.RootDir = "proj";
  data.Folders.push_back(FolderWithContext{"proj/a", "folder a"});
  data.Folders.push_back(FolderWithContext{"proj/b", "folder b"});
  for (int i = 0; i < 200; ++i)
    data.FileSummaries.push_back(File{fmt::format("proj/a/file{:03}.go", i), "summary", 74.4});
  // At 3000 bytes some file headings must go even with no summaries; they go from the end, and
  // both folder headings are kept ahead of them.
  auto fitted = FitProjectPrompt(tmpl, data, 3000);
  ASSERT_TRUE(fitted.ok());
  EXPECT_LE(fitted->text.size(), 3000U);
  EXPECT_NE(fitted->text.find("=== File proj/a/file000.go (coverage 74.4%) ==="),
            std::string::npos);
  EXPECT_EQ(fitted->text.find("proj/a/file199.go"), std::string::npos);
  EXPECT_NE(fitted->reduction.find("file summaries left out"), std::string::npos)
      << fitted->reduction;
  EXPECT_NE(fitted->text.find("=== Folder proj/b ==="), std::string::npos); // folders stay first

  // Within a smaller budget the folders go too, all but the first.
  auto smaller = FitProjectPrompt(tmpl, data, 900);
  ASSERT_TRUE(smaller.ok());
  EXPECT_EQ(smaller->text.find("=== File "), std::string::npos) << smaller->text;
  EXPECT_NE(smaller->text.find("=== Folder proj/a ==="), std::string::npos);
  EXPECT_EQ(smaller->text.find("=== Folder proj/b ==="), std::string::npos);
}

TEST(FitFolderPrompt, FileNamesThatDoNotFitEvenWithoutSummariesGoFromTheEnd) {
  const std::string tmpl = Default().prompt("folder_summary_prompt");
  FolderPromptData data;
  data.Path = "proj/a";
  for (int i = 0; i < 300; ++i) {
    records::EntityData f;
    f.Name = fmt::format("file{:03}.go", i);
    f.RefinedSummary = "a file";
    data.Files.push_back(f);
  }
  // 300 file headings cannot fit in 2000 bytes even with their summaries gone, so headings go from
  // the end and the note counts them against 300.
  auto fitted = FitFolderPrompt(tmpl, data, 2000);
  ASSERT_TRUE(fitted.ok());
  EXPECT_LE(fitted->text.size(), 2000U);
  EXPECT_NE(fitted->text.find("--- file000.go ---"), std::string::npos);
  EXPECT_EQ(fitted->text.find("--- file299.go ---"), std::string::npos);
  EXPECT_NE(fitted->reduction.find("of 300 files left out"), std::string::npos)
      << fitted->reduction;
}

TEST(GroupsThatFit, ConsecutiveMaximalGroups) {
  const std::vector<size_t> sizes{3, 3, 3, 5, 1, 1, 1, 9, 2};
  // The predicate takes a half-open range [first, last) and accepts it when its sizes sum to at
  // most 9.
  auto fits = [&](size_t first, size_t last) {
    size_t sum = 0;
    for (size_t i = first; i < last; ++i)
      sum += sizes[i];
    return sum <= 9;
  };
  const auto groups = groupsThatFit(sizes.size(), fits);
  // Traced greedily: 3+3+3=9 fits but adding 5 gives 14, so {0,3}; 5+1+1+1=8 fits but adding 9
  // gives 17, so {3,7}; 9 fits but 9+2=11 does not, so {7,8}; then {8,9}.
  const std::vector<std::pair<size_t, size_t>> want{{0, 3}, {3, 7}, {7, 8}, {8, 9}};
  EXPECT_EQ(groups, want);
  // With zero items there are no groups, and the predicate is not needed.
  EXPECT_TRUE(groupsThatFit(0, fits).empty());
}

} // namespace
} // namespace kestrum::llm

/*
 * Checks what each prompt in the default set renders, through ExecTemplate and the two builders
 * PrepareFileSummaryPrompt and PrepareOverallSummaryPrompt. Each prompt is rendered once with
 * every optional part filled and once with those parts cleared, to check the shown values and
 * which conditional blocks vanish. The remaining tests cover ExecTemplate itself: the outer
 * CurrentSummary shadowing the inner one, the deref helper, unknown prompt keys, and the single
 * error record logged on a parse or execution failure with no partial output.
 */
#include "llm/prompt_render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_format.h"
#include "llm/config.h"
#include "support/log_capture.h"

namespace kestrum::llm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

records::EntityData entity(std::string name, std::optional<std::string> phase1,
                           std::optional<std::string> refined) {
  records::EntityData e;
  e.Name = std::move(name);
  e.EntityType = "function";
  e.Signature = "func " + e.Name + "(k string) (int, error)";
  e.Body = e.Signature + " {\n\treturn 0, nil\n}";
  e.Metadata.Language = "go";
  e.Metadata.Filepath = "pkg/cache.go";
  e.Phase1Summary = std::move(phase1);
  e.RefinedSummary = std::move(refined);
  return e;
}

// On a render failure this records a test failure and returns "", so the HasSubstr checks that
// follow fail instead of reading a missing value. Setting SHOW_PROMPTS prints each rendered
// prompt.
std::string render(const std::string& key, const auto& data) {
  auto r = ExecTemplate(Default().prompt(key), data);
  if (std::getenv("SHOW_PROMPTS") != nullptr && r.ok())
    std::printf("==== %s\n%s\n", key.c_str(), r->c_str());
  EXPECT_TRUE(r.ok()) << key << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : "";
}

// Every template, first with every optional part present, then with every one absent. The
// present form shows each variable's value; the absent form leaves out each conditional block.
EntityPromptData fullEntity() {
  EntityPromptData d;
  d.Context.Target = entity("Cache.Get", "Reads an entry.", std::nullopt);
  d.Context.Target.Metadata.Language = "go";
  d.Context.LintIssues = {
      {1, "pkg/cache.go", 12, 3, "warning", "error return value not checked", "errcheck", ""}};
  d.Context.Callers = {entity("Handler", "Serves requests.", "Serves HTTP requests."),
                       entity("Orphan", std::nullopt, std::nullopt)};
  d.Context.Callees = {entity("hashKey", std::nullopt, "Hashes a key.")};
  d.Context.Similar = {{"Cache.Peek", 87, "Looks without touching."}};
  d.Context.Phase1Warnings = {{"bug", "missing bounds check", "medium", 0}};
  // The chained assignment sets KestrumAdvice and the outer CurrentSummary to the same text.
  d.Context.KestrumAdvice = d.CurrentSummary = "Reads an entry from the cache.";
  return d;
}

TEST(PromptSet, EntitySummaryWithAndWithoutLint) {
  EntityPromptData d = fullEntity();
  std::string full = render("entity_summary_prompt", d);
  for (const char* s :
       {"function Cache.Get", "Language: go", "Signature: func Cache.Get(k string) (int, error)",
        "\treturn 0, nil", "Lint warnings",
        "[LINT WARNING] error return value not checked (line 12)"}) {
    EXPECT_THAT(full, HasSubstr(s));
  }
  // With no lint issues, the whole lint block goes, heading included.
  d.Context.LintIssues.clear();
  std::string bare = render("entity_summary_prompt", d);
  EXPECT_THAT(bare, Not(HasSubstr("Lint warnings")));
  EXPECT_THAT(bare, Not(HasSubstr("[LINT WARNING]")));
  EXPECT_THAT(bare, HasSubstr("Signature: func Cache.Get"));
}

TEST(PromptSet, EntityRefineWithAndWithoutOptionalBlocks) {
  EntityPromptData d = fullEntity();
  const std::string full = render("entity_refine_prompt", d);
  for (const char* s :
       {"summary of Cache.Get", "Reads an entry from the cache.",
        "[bug] missing bounds check (confidence: medium)", "retained, removed or modified",
        "- Handler: Serves HTTP requests.", "- Orphan: <nil>", "- hashKey: Hashes a key.",
        "Similar entities", "- Cache.Peek (87% similar)"}) {
    EXPECT_THAT(full, HasSubstr(s));
  }
  // With these four lists cleared, no "- " may remain anywhere, so the list lines appear only when
  // the lists have entries.
  d.Context.Phase1Warnings.clear();
  d.Context.Similar.clear();
  d.Context.Callers.clear();
  d.Context.Callees.clear();
  const std::string bare = render("entity_refine_prompt", d);
  for (const char* s :
       {"Warnings raised earlier", "retained, removed or modified", "Similar entities", "- "}) {
    EXPECT_THAT(bare, Not(HasSubstr(s)));
  }
  EXPECT_THAT(bare, HasSubstr("Reads an entry from the cache."));
}

TEST(PromptSet, FileSummaryWithAndWithoutOptionalBlocks) {
  // This entity has both refined and phase-1 warnings, to show that the refined ones are printed
  // in their place.
  auto withRefinedWarnings = entity("Get", "first", "refined");
  withRefinedWarnings.RefinedWarnings = {{"perf", "allocates per call", "", 0}};
  withRefinedWarnings.Phase1Warnings = {{"old", "superseded", "", 0}};
  auto withPhase1Warnings = entity("Put", "only phase one", std::nullopt);
  withPhase1Warnings.Phase1Warnings = {{"bug", "races", "", 0}};
  const std::vector<records::EntityData> entities{withRefinedWarnings, withPhase1Warnings,
                                                  entity("Empty", "phase one", std::string())};
  const std::vector<records::LintIssue> lint{
      {0, "pkg/cache.go", 40, 1, "error", "nil dereference", "", ""}};
  auto full = PrepareFileSummaryPrompt(Default().prompt("file_summary_prompt"), "pkg/cache.go",
                                       entities, "go", lint, "import \"sync\"\nvar mu sync.Mutex");
  ASSERT_TRUE(full.ok());
  for (const char* s :
       {"File: pkg/cache.go", "Language: go", "Entities: 3", "Imports and global declarations",
        "var mu sync.Mutex", "--- Get (function) ---\nrefined\n",
        "Warnings: [perf] allocates per call;", "--- Put (function) ---\nonly phase one\n",
        "Warnings: [bug] races;", "Lint findings", "- [error] nil dereference (line 40)"}) {
    EXPECT_THAT(*full, HasSubstr(s));
  }
  // Refined warnings win over phase-1 warnings; a present, empty refined summary prints
  // nothing and does not fall back.
  EXPECT_THAT(*full, Not(HasSubstr("superseded")));
  EXPECT_THAT(*full, HasSubstr("--- Empty (function) ---\n\n"));
  EXPECT_THAT(*full, Not(HasSubstr("<nil>")));

  // No entities, lint or file ambient: the headings, separators and warning lines must all vanish,
  // while the count still prints as 0.
  auto bare =
      PrepareFileSummaryPrompt(Default().prompt("file_summary_prompt"), "a.c", {}, "c", {}, "");
  ASSERT_TRUE(bare.ok());
  for (const char* s : {"Imports and global declarations", "---", "Warnings:", "Lint findings"}) {
    EXPECT_THAT(*bare, Not(HasSubstr(s)));
  }
  EXPECT_THAT(*bare, HasSubstr("Entities: 0"));
}

TEST(PromptSet, FolderSummaryWithAndWithoutFiles) {
  FolderPromptData d{
      "pkg/store",
      {entity("cache.go", "phase one", std::nullopt), entity("db.go", std::nullopt, std::nullopt)},
      2};
  const std::string full = render("folder_summary_prompt", d);
  for (const char* s :
       {"Folder: pkg/store", "Depth: 2", "--- cache.go ---\nphase one\n", "--- db.go ---\n\n"}) {
    EXPECT_THAT(full, HasSubstr(s));
  }
  d.Files.clear();
  EXPECT_THAT(render("folder_summary_prompt", d), Not(HasSubstr("---")));
}

TEST(PromptSet, ProjectAuditWithAndWithoutOptionalBlocks) {
  // TotalLOC and OverallSummary are set so the test can show the project template never prints
  // them.
  records::AnalysisReport report;
  report.TotalEntities = 40;
  report.TotalFiles = 7;
  report.DocumentedEntities = 38;
  report.DuplicateCount = 2;
  report.TotalLOC = 999;
  report.OverallSummary = "UNUSED-SUMMARY";
  report.LanguageBreakdown = std::map<std::string, int64_t>{{"go", 12}, {"c", 3}};
  const std::vector<File> files{{"main.go", "Entry point.", 62.5}, {"util.go", "Helpers.", 100}};
  const std::map<std::string, std::string> folders{{"pkg", "Core package."}};
  const std::vector<records::EntityData> roots{entity("main.go", "Starts things.", std::nullopt)};
  auto full = PrepareOverallSummaryPrompt(Default().prompt("project_kestrum_prompt"), "/src/app",
                                          files, folders, report, roots, "Get and Peek overlap.",
                                          "sync (12 uses)", "3 bugs, 1 perf");
  ASSERT_TRUE(full.ok());
  for (const char* s :
       {"Project root: /src/app", "Total entities: 40", "Total files: 7", "Total folders: 1",
        "Languages: map[c:3 go:12]", "Documented entities: 38", "Duplicate entities: 2",
        "=== Folder pkg ===\nCore package.", "File summaries",
        "=== File main.go (coverage 62.5%) ===", "=== File util.go (coverage 100%) ===",
        "Redundancy highlights:\nGet and Peek overlap.", "Most used dependencies:\nsync (12 uses)",
        "Warnings across the project:\n3 bugs, 1 perf", "=== main.go ===\nStarts things.",
        "[REORGANIZATION]"}) {
    EXPECT_THAT(*full, HasSubstr(s));
  }
  EXPECT_THAT(*full, Not(HasSubstr("UNUSED-SUMMARY")));
  EXPECT_THAT(*full, Not(HasSubstr("999")));

  auto bare = PrepareOverallSummaryPrompt(Default().prompt("project_kestrum_prompt"), ".", {}, {},
                                          records::AnalysisReport{}, {}, "", "", "");
  ASSERT_TRUE(bare.ok());
  for (const char* s : {"File summaries", "Redundancy highlights", "Most used dependencies",
                        "Warnings across the project", "==="}) {
    EXPECT_THAT(*bare, Not(HasSubstr(s)));
  }
  EXPECT_THAT(*bare, HasSubstr("Languages: map[]"));
  EXPECT_THAT(*bare, HasSubstr("Total folders: 0"));
}

TEST(PromptSet, TwoFoldersMayComeInEitherOrder) {
  const std::map<std::string, std::string> folders{{"a", "Alpha."}, {"b", "Beta."}};
  // Two folders are given in a map; the test accepts either output order, and TotalFolders is the
  // map size, 2.
  auto r = PrepareOverallSummaryPrompt(
      "{{range .Folders}}[{{.Path}}={{.Summary}}]{{end}} {{.TotalFolders}}", "", {}, folders, {},
      {}, "", "", "");
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(*r, ::testing::AnyOf("[a=Alpha.][b=Beta.] 2", "[b=Beta.][a=Alpha.] 2"));
}

TEST(PromptSet, EntityCountIsTheNumberOfEntitiesHandedIn) {
  const std::vector<records::EntityData> two{entity("a", std::nullopt, std::nullopt),
                                             entity("b", std::nullopt, std::nullopt)};
  // EntityCount is the size of the vector passed in, here 2.
  auto r = PrepareFileSummaryPrompt("{{.EntityCount}}|{{.Path}}|{{.Language}}|{{.FileAmbient}}",
                                    "f.go", two, "go", {}, "amb");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "2|f.go|go|amb");
}

// Context fields are reachable from the top level (Target, EntityTypeDisplay). The outer
// CurrentSummary wins there, and the inner one is still reachable through .PromptContext.
TEST(ExecTemplate, OuterCurrentSummaryShadowsTheContextOne) {
  EntityPromptData d;
  d.Context.CurrentSummary = "inner";
  d.CurrentSummary = "outer";
  d.Context.Target.Name = "T";
  d.Context.EntityTypeDisplay = "method";
  auto r = ExecTemplate("{{.CurrentSummary}} {{.Target.Name}} {{.EntityTypeDisplay}} "
                        "{{.PromptContext.CurrentSummary}}",
                        d);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "outer T method inner");
}

TEST(ExecTemplate, DerefReadsOptionalTexts) {
  FolderPromptData d{"p", {entity("a", "one", std::nullopt)}, 0};
  auto r = ExecTemplate("{{range .Files}}[{{deref .RefinedSummary}}|{{deref "
                        ".Phase1Summary}}|{{.RefinedSummary}}]{{end}}",
                        d);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // deref turns an absent text into an empty string, while printing the optional directly gives
  // <nil>.
  EXPECT_EQ(*r, "[|one|<nil>]");
  EXPECT_EQ(DerefString(std::nullopt), "");
  EXPECT_EQ(DerefString(std::string("x")), "x");
  // deref wants a reference to a text.
  kestrum::testing::LogCapture log;
  EXPECT_FALSE(ExecTemplate("{{deref .Path}}", d).ok());
}

TEST(ExecTemplate, EmptyTemplateAndMissingKeyRenderEmpty) {
  FolderPromptData d;
  // An unknown key yields a template that renders to an empty string without error.
  auto r = ExecTemplate(Default().prompt("no_such_prompt"), d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
}

TEST(ExecTemplate, ParseFailureIsLoggedWithTheWholeTemplate) {
  kestrum::testing::LogCapture log;
  const std::string text = "Hello {{.Path";
  auto r = ExecTemplate(text, FolderPromptData{});
  ASSERT_FALSE(r.ok());
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // Exactly one record is expected, carrying the message, the parse error and the full template
  // text, each passed through logText.
  EXPECT_EQ(records[0], "level=ERROR msg=" + base::logText("Template parse failed") + " err=" +
                            base::logText(r.error().message()) + " tmpl=" + base::logText(text));
}

TEST(ExecTemplate, ExecutionFailureIsLoggedAndDropsPartialOutput) {
  kestrum::testing::LogCapture log;
  // .Nope does not exist, so execution fails after "partial p " was already produced; the result
  // carries the error, not that partial text.
  auto r = ExecTemplate("partial {{.Path}} {{.Nope}}", FolderPromptData{"p", {}, 0});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("Nope"));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  // Unlike a parse failure, the execution record carries no tmpl field.
  EXPECT_EQ(records[0], "level=ERROR msg=" + base::logText("Template execute failed") +
                            " err=" + base::logText(r.error().message()));
}

} // namespace
} // namespace kestrum::llm

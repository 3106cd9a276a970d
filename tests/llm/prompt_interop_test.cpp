// The real prompt set rendered by this program and by Go's text/template (the prompt_peer
// program) from the same records, compared byte for byte. The records are built here and
// written as JSON for the peer, so both sides see identical data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>

#include "llm/config.h"
#include "llm/prompt_render.h"
#include "support/go_interop.h"
#include "support/process.h"

namespace kestrum::llm {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// KESTRUM_SOURCE_DIR is supplied at build time; the prompts file in the source tree is both
// compared with the embedded set and passed to the peer as its argument.
const std::string kPromptsPath = std::string(KESTRUM_SOURCE_DIR) + "/src/llm/prompts.json";

// ---- JSON with the Go field names; an absent optional text is null --------------------

json toJson(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
// A plain string is written as a JSON string; the optional overload above turns an absent text
// into null.
json toJson(const std::string& s) { return s; }

// Every key is spelled as the Go field name so that the peer can decode the JSON into its own
// structs; a misspelled key leaves the Go field at its zero value, and the outputs then differ.
json toJson(const records::Warning& w) {
  return {{"Type", w.Type}, {"Message", w.Message}, {"Confidence", w.Confidence}, {"Line", w.Line}};
}

json toJson(const records::LintIssue& l) {
  return {{"ID", l.ID},         {"File", l.File},         {"Line", l.Line},
          {"Column", l.Column}, {"Severity", l.Severity}, {"Message", l.Message},
          {"Linter", l.Linter}, {"Source", l.Source}};
}

json toJson(const records::SimilarEntity& s) {
  return {{"Name", s.Name}, {"Score", s.Score}, {"Summary", s.Summary}};
}

json toJson(const File& f) {
  return {{"Path", f.Path}, {"Summary", f.Summary}, {"Coverage", f.Coverage}};
}

json toJson(const FolderWithContext& f) { return {{"Path", f.Path}, {"Summary", f.Summary}}; }

// Declared before the vector template because the unqualified toJson call inside it only sees
// overloads visible at its definition. Argument-dependent lookup searches the records namespace,
// not this one.
json toJson(const records::EntityData& e);

// An empty vector becomes [] rather than null.
template <typename T> json toJson(const std::vector<T>& items) {
  json out = json::array();
  for (const T& item : items)
    out.push_back(toJson(item));
  return out;
}

json toJson(const records::EntityMetadata& m) {
  return {{"StartLine", m.StartLine}, {"EndLine", m.EndLine},     {"StartByte", m.StartByte},
          {"EndByte", m.EndByte},     {"LineCount", m.LineCount}, {"Filepath", m.Filepath},
          {"Language", m.Language}};
}

// Body is written through str(), and every optional summary goes through the null-aware overload.
json toJson(const records::EntityData& e) {
  return {{"ID", e.ID},
          {"Name", e.Name},
          {"EntityType", e.EntityType},
          {"Signature", e.Signature},
          {"Body", e.Body.str()},
          {"BodyHash", e.BodyHash},
          {"Metadata", toJson(e.Metadata)},
          {"Callees", toJson(e.Callees)},
          {"Callers", toJson(e.Callers)},
          {"TypeRefs", toJson(e.TypeRefs)},
          {"Phase1Summary", toJson(e.Phase1Summary)},
          {"Phase1Warnings", toJson(e.Phase1Warnings)},
          {"RefinedSummary", toJson(e.RefinedSummary)},
          {"RefinedWarnings", toJson(e.RefinedWarnings)},
          {"SimHash", e.SimHash},
          {"ModelName", toJson(e.ModelName)}};
}

// The context's own CurrentSummary is sent as well, so that both sides see the same shadowed
// value.
json toJson(const PromptContext& c) {
  return {{"Target", toJson(c.Target)},
          {"Callees", toJson(c.Callees)},
          {"Callers", toJson(c.Callers)},
          {"Entities", toJson(c.Entities)},
          {"Similar", toJson(c.Similar)},
          {"EntityTypeDisplay", c.EntityTypeDisplay},
          {"CurrentSummary", c.CurrentSummary},
          {"FilePath", c.FilePath},
          {"RootDir", c.RootDir},
          {"KestrumAdvice", c.KestrumAdvice},
          {"FileSummaries", toJson(c.FileSummaries)},
          {"LintIssues", toJson(c.LintIssues)},
          {"Phase1Warnings", toJson(c.Phase1Warnings)}};
}

json toJson(const EntityPromptData& d) {
  return {{"Context", toJson(d.Context)}, {"CurrentSummary", d.CurrentSummary}};
}

json toJson(const FilePromptData& d) {
  return {{"Path", d.Path},
          {"Entities", toJson(d.Entities)},
          {"LintIssues", toJson(d.LintIssues)},
          {"Language", d.Language},
          {"EntityCount", d.EntityCount},
          {"FileAmbient", d.FileAmbient}};
}

json toJson(const FolderPromptData& d) {
  return {{"Path", d.Path}, {"Files", toJson(d.Files)}, {"Depth", d.Depth}};
}

// nlohmann's default object keeps its keys sorted, so the peer receives the languages in name
// order.
json toJson(const ProjectPromptData& d) {
  json languages = json::object();
  for (const auto& [name, count] : d.Languages)
    languages[name] = count;
  return {{"RootDir", d.RootDir},
          {"FileSummaries", toJson(d.FileSummaries)},
          {"TotalEntities", d.TotalEntities},
          {"TotalFiles", d.TotalFiles},
          {"TotalFolders", d.TotalFolders},
          {"DocumentedEntities", d.DocumentedEntities},
          {"DuplicateCount", d.DuplicateCount},
          {"Languages", languages},
          {"Folders", toJson(d.Folders)},
          {"RootFiles", toJson(d.RootFiles)},
          {"RedundancyHighlights", d.RedundancyHighlights},
          {"TopDependencies", d.TopDependencies},
          {"WarningAggregation", d.WarningAggregation}};
}

// ---- realistic records ---------------------------------------------------------------------

using Text = std::optional<std::string>;

// Builds a record with every field filled. The ID is the name length times 7 (for example,
// "Cache.Get" gives 63). The body holds <, &, > and a literal {{.Name}}, which must come out as
// plain data on both sides.
records::EntityData entity(const std::string& name, Text phase1, Text refined,
                           const std::string& type = "function") {
  records::EntityData e;
  e.ID = static_cast<int64_t>(name.size()) * 7;
  e.Name = name;
  e.EntityType = type;
  e.Signature = "func " + name + "(key string) (*Entry, error)";
  e.Body = e.Signature + " {\n\tif key == \"\" {\n\t\treturn nil, errEmpty // <&> \"{{.Name}}\"\n"
                         "\t}\n\treturn c.m[key], nil\n}";
  e.BodyHash = "9f2c" + name;
  e.Metadata = {10, 15, 200, 320, 6, "pkg/cache/cache.go", "go"};
  e.Callees = {"hashKey"};
  e.Callers = {"Handler.ServeHTTP"};
  e.Phase1Summary = std::move(phase1);
  e.RefinedSummary = std::move(refined);
  // This value has its top bit set, so it does not fit a signed 64-bit integer.
  e.SimHash = 0xfedcba9876543210ULL;
  e.ModelName = "qwen2.5-coder";
  return e;
}

// The callers cover each summary shape in turn: both summaries, refined absent, both absent,
// refined empty, and both empty. The refine test below expects the ones with no usable text to
// print <nil>.
EntityPromptData fullEntityData() {
  EntityPromptData d;
  PromptContext& c = d.Context;
  c.Target = entity("Cache.Get", "Looks up an entry.", "Looks up an entry under a read lock.");
  c.Target.Phase1Warnings = {{"bug", "nil map read", "low", 12}};
  // Non-ASCII text in the summary checks that UTF-8 passes through both renderers unchanged.
  c.Callers = {entity("Handler.ServeHTTP", "Serves.", "Serves cached pages — naïve ü."),
               entity("warmUp", "Fills the cache at start.", std::nullopt),
               entity("orphanCaller", std::nullopt, std::nullopt),
               entity("emptyRefined", "Phase one only.", std::string()),
               entity("allEmpty", std::string(), std::string())};
  c.Callees = {entity("hashKey", std::nullopt, "Hashes a key with FNV-1a."),
               entity("lockRead", std::nullopt, std::nullopt)};
  c.Entities = {entity("unusedEntity", "x", std::nullopt)};
  // lru.Get has a score of 100 and an empty summary, for the "(100% similar)" line checked below.
  c.Similar = {{"Cache.Peek", 87, "Reads without touching."}, {"lru.Get", 100, ""}};
  c.EntityTypeDisplay = "method";
  // Templates read the outer CurrentSummary set below, which shadows this one.
  c.CurrentSummary = "context summary that templates do not see";
  c.FilePath = "pkg/cache/cache.go";
  c.RootDir = "/src/app";
  // The chained assignment gives KestrumAdvice and the outer CurrentSummary one text holding a
  // newline, & and <absent>; the refine check expects that text verbatim.
  c.KestrumAdvice = d.CurrentSummary = "Looks up an entry; returns\nnil when missing & <absent>.";
  c.FileSummaries = {{"pkg/cache/cache.go", "Cache.", 62.5}};
  c.LintIssues = {{1, "pkg/cache/cache.go", 12, 3, "warning", "Error return value is not checked",
                   "errcheck", "v, _ := c.m[key]"},
                  {2, "pkg/cache/cache.go", 14, 9, "error", "possible nil pointer dereference",
                   "staticcheck", ""}};
  c.Phase1Warnings = {{"bug", "missing bounds check", "medium", 12},
                      {"perf", "allocates a key per call", "high", 13}};
  return d;
}

EntityPromptData bareEntityData() {
  EntityPromptData d;
  d.Context.Target.Name = "main";
  d.Context.Target.EntityType = "function";
  d.Context.Target.Body = "int main(void) { return 0; }";
  return d;
}

// Get has both refined and phase-1 warnings, and the check below expects only the refined ones.
// Put has only phase-1 warnings, Len has an empty refined summary, newCache has neither summary,
// and Entry is a struct.
FilePromptData fullFileData() {
  auto refinedWithWarnings = entity("Cache.Get", "first", "Refined text of Get.");
  refinedWithWarnings.RefinedWarnings = {{"perf", "allocates per call", "high", 3},
                                         {"style", "long function", "low", 0}};
  refinedWithWarnings.Phase1Warnings = {{"old", "superseded warning", "", 0}};
  auto phase1WithWarnings = entity("Cache.Put", "Stores an entry.", std::nullopt);
  phase1WithWarnings.Phase1Warnings = {{"bug", "races with Get", "medium", 20}};
  FilePromptData d;
  d.Path = "pkg/cache/cache.go";
  d.Entities = {refinedWithWarnings, phase1WithWarnings,
                entity("Cache.Len", "Counts entries.", std::string()),
                entity("newCache", std::nullopt, std::nullopt),
                entity("Entry", std::nullopt, "A cached value.", "struct")};
  d.LintIssues = {{0, d.Path, 40, 1, "error", "nil dereference", "staticcheck", ""},
                  {0, d.Path, 51, 7, "warning", "unused parameter 'ctx'", "revive", ""}};
  d.Language = "go";
  // The count is taken from the entities above (5), matching what the file builder computes.
  d.EntityCount = static_cast<int64_t>(d.Entities.size());
  d.FileAmbient = "import (\n\t\"sync\"\n)\n\nvar errEmpty = errors.New(\"empty key\")";
  return d;
}

FolderPromptData fullFolderData() {
  // Path, files and depth 2. doc.go's present but empty refined summary is expected to print
  // nothing, giving "--- doc.go ---\n\n".
  return {"pkg/cache",
          {entity("cache.go", "phase one of cache.go", "Refined cache.go."),
           entity("lru.go", "Only phase one.", std::nullopt),
           entity("doc.go", "Not shown.", std::string()),
           entity("empty.go", std::nullopt, std::nullopt)},
          2};
}

ProjectPromptData fullProjectData() {
  ProjectPromptData d;
  d.RootDir = "/src/app";
  // Coverages such as 66.66666666666667 and 33.333333333333336 need 16 or 17 significant digits,
  // so both sides must print the shortest form that reads back as the same double.
  d.FileSummaries = {{"main.go", "Entry point.", 62.5},
                     {"util.go", "Helpers.", 100},
                     {"pkg/cache/cache.go", "The cache.", 66.66666666666667},
                     {"pkg/cache/lru.go", "Eviction.", 0},
                     {"pkg/store/db.go", "Storage.", 33.333333333333336}};
  d.TotalEntities = 40;
  d.TotalFiles = 7;
  d.DocumentedEntities = 38;
  d.DuplicateCount = 2;
  // Given out of name order; the expected text "map[c:3 cpp:1 go:12]" is sorted by key.
  d.Languages = {{"go", 12}, {"c", 3}, {"cpp", 1}};
  // Sorted by path, as the builder gives them from its table.
  d.Folders = {{"pkg/cache", "Caching layer."}, {"pkg/store", "Storage layer."}};
  d.TotalFolders = static_cast<int64_t>(d.Folders.size());
  d.RootFiles = {entity("main.go", "Starts things.", std::nullopt),
                 entity("util.go", "Helpers.", "Refined helpers."),
                 entity("doc.go", "Not shown.", std::string()),
                 entity("gen.go", std::nullopt, std::nullopt)};
  d.RedundancyHighlights = "Cache.Get and lru.Get overlap (87%).";
  d.TopDependencies = "sync (12 uses)\nerrors (4 uses)";
  d.WarningAggregation = "3 bugs, 1 perf";
  return d;
}

// ---- running both sides -------------------------------------------------------------------

struct Case {
  // name labels the trace and keys the output map; key picks the prompt; kind tells the peer which
  // record type to decode from data; ours renders this side from the template text.
  std::string name;
  std::string key;
  std::string kind;
  json data;
  std::function<Result<std::string>(std::string_view)> ours;
};

template <typename Record>
Case makeCase(std::string name, std::string key, std::string kind, Record record) {
  // The JSON is made before the record is moved into the lambda, so both sides come from the same
  // values.
  json data = toJson(record);
  return {
      std::move(name), std::move(key), std::move(kind), std::move(data),
      [record = std::move(record)](std::string_view text) { return ExecTemplate(text, record); }};
}

struct GoOutcome {
  // phase is "ok" when the peer rendered the case; otherwise error holds its message.
  std::string phase;
  std::string output;
  std::string error;
};

// All cases go to the peer in one JSON array on stdin. The peer must answer with one JSON array of
// outcomes in the same order, since compareAll pairs them by index.
std::vector<GoOutcome> runPeer(const std::string& peer, const std::vector<Case>& cases) {
  json input = json::array();
  for (const Case& c : cases) {
    input.push_back({{"name", c.name}, {"key", c.key}, {"kind", c.kind}, {"data", c.data}});
  }
  testing::ProcessOptions options;
  options.input = input.dump();
  const testing::ProcessResult r = testing::runProcess({peer, kPromptsPath}, options);
  std::vector<GoOutcome> outcomes;
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // On a failed run the result is empty, and compareAll then stops before comparing anything.
  if (r.exitStatus != 0) return outcomes;
  for (const json& o : json::parse(r.out)) {
    outcomes.push_back({o.at("phase"), o.at("output"), o.at("error")});
  }
  // A count mismatch is only recorded here; compareAll returns early when the sizes differ.
  EXPECT_EQ(outcomes.size(), cases.size());
  return outcomes;
}

// Renders every case on both sides and compares; returns our outputs by case name.
std::map<std::string, std::string> compareAll(const std::vector<Case>& cases) {
  std::map<std::string, std::string> ours;
  auto found = testing::goProgram("prompt_peer");
  // When the peer is not found, the result is empty and the callers' size assertions fail; the
  // tests' skip macro normally catches this first.
  if (!found) return ours;
  const std::vector<GoOutcome> go = runPeer(*found, cases);
  if (go.size() != cases.size()) return ours;
  const Config config = Default();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name + " (" + c.key + ")");
    EXPECT_EQ(go[i].phase, "ok") << go[i].error;
    // This side renders the embedded default text for the key, while the peer reads prompts.json;
    // the first test checks that the two sets are identical.
    Result<std::string> mine = c.ours(config.prompt(c.key));
    EXPECT_TRUE(mine.ok()) << mine.error().message();
    // Only cases that succeeded on both sides are compared and recorded, so the map holds every
    // case only when all of them pass.
    if (go[i].phase != "ok" || !mine.ok()) continue;
    EXPECT_EQ(*mine, go[i].output);
    ours[c.name] = *mine;
  }
  return ours;
}

std::vector<Case> entityCases(const std::string& label, const EntityPromptData& d) {
  std::vector<Case> cases;
  // These four prompts all take the entity record, so one EntityPromptData drives all four.
  for (const char* key :
       {"entity_summary_prompt", "entity_refine_prompt", "system_prompt", "dead_code_prompt"}) {
    cases.push_back(makeCase(label + "/" + key, key, "entity", d));
  }
  return cases;
}

TEST(PromptInterop, PeerRendersTheSamePromptSetAsTheEmbeddedOne) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "prompt_peer");
  std::ifstream in(kPromptsPath);
  std::stringstream text;
  text << in.rdbuf();
  const auto file = json::parse(text.str()).get<std::map<std::string, std::string>>();
  EXPECT_EQ(file, Default().Prompts);
  // Seven keys: the four entity prompts plus the file, folder and project prompts used below.
  EXPECT_EQ(file.size(), 7u);
}

TEST(PromptInterop, EveryTemplateMatchesGoWithEveryOptionalPartPresent) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "prompt_peer");
  std::vector<Case> cases = entityCases("full", fullEntityData());
  cases.push_back(makeCase("file", "file_summary_prompt", "file", fullFileData()));
  cases.push_back(makeCase("folder", "folder_summary_prompt", "folder", fullFolderData()));
  cases.push_back(makeCase("project", "project_kestrum_prompt", "project", fullProjectData()));
  const auto ours = compareAll(cases);
  ASSERT_EQ(ours.size(), cases.size());

  // The comparison is only worth something if the optional parts were really rendered.
  EXPECT_THAT(ours.at("full/entity_summary_prompt"),
              HasSubstr("[LINT WARNING] possible nil pointer dereference (line 14)"));
  const std::string& refine = ours.at("full/entity_refine_prompt");
  for (const char* s :
       {"- orphanCaller: <nil>", "- allEmpty: <nil>", "- emptyRefined: Phase one only.",
        "- lockRead: <nil>", "(confidence: high)", "- lru.Get (100% similar)",
        "returns\nnil when missing & <absent>."}) {
    EXPECT_THAT(refine, HasSubstr(s));
  }
  EXPECT_THAT(ours.at("file"), HasSubstr("Warnings: [perf] allocates per call; [style]"));
  EXPECT_THAT(ours.at("file"), HasSubstr("Warnings: [bug] races with Get;"));
  EXPECT_THAT(ours.at("folder"), HasSubstr("--- doc.go ---\n\n"));
  // Go prints a map sorted by key as map[k:v ...], and the coverages in their shortest form.
  for (const char* s : {"map[c:3 cpp:1 go:12]", "(coverage 62.5%)", "(coverage 100%)",
                        "(coverage 66.66666666666667%)", "(coverage 0%)",
                        "(coverage 33.333333333333336%)", "=== Folder pkg/store ==="}) {
    EXPECT_THAT(ours.at("project"), HasSubstr(s));
  }
}

TEST(PromptInterop, EveryTemplateMatchesGoWithEveryOptionalPartAbsent) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "prompt_peer");
  std::vector<Case> cases = entityCases("bare", bareEntityData());
  cases.push_back(
      makeCase("file", "file_summary_prompt", "file", FilePromptData{"a.c", {}, {}, "c", 0, ""}));
  cases.push_back(
      makeCase("folder", "folder_summary_prompt", "folder", FolderPromptData{"empty", {}, 1}));
  ProjectPromptData project;
  project.RootDir = ".";
  cases.push_back(makeCase("project", "project_kestrum_prompt", "project", project));
  const auto ours = compareAll(cases);
  ASSERT_EQ(ours.size(), cases.size());
  // An empty language map prints as map[].
  EXPECT_THAT(ours.at("project"), HasSubstr("Languages: map[]"));
}

// The two builders fill the records the same way the cases above do.
TEST(PromptInterop, BuildersMatchGo) {
  KESTRUM_GO_PROGRAM_OR_SKIP(peer, "prompt_peer");
  const FilePromptData file = fullFileData();
  const ProjectPromptData project = fullProjectData();
  std::vector<Case> cases;
  // file and project are captured by reference; they stay alive because compareAll runs inside
  // this test's scope.
  cases.push_back({"file", "file_summary_prompt", "file", toJson(file), [&](std::string_view t) {
                     return PrepareFileSummaryPrompt(t, file.Path, file.Entities, file.Language,
                                                     file.LintIssues, file.FileAmbient);
                   }});
  cases.push_back(
      {"project", "project_kestrum_prompt", "project", toJson(project), [&](std::string_view t) {
         // The builder takes folders as a map keyed by path, whose order matches the path-sorted
         // Folders list sent to the peer.
         std::map<std::string, std::string> folders;
         for (const auto& f : project.Folders)
           folders[f.Path] = f.Summary;
         // The 999 and "not used" values have no counterpart in the JSON sent to the peer, so
         // matching output shows the builder does not print them.
         records::AnalysisReport report{project.TotalFiles,
                                        999,
                                        project.TotalEntities,
                                        project.DocumentedEntities,
                                        project.DuplicateCount,
                                        project.Languages,
                                        "not used"};
         return PrepareOverallSummaryPrompt(t, project.RootDir, project.FileSummaries, folders,
                                            report, project.RootFiles, project.RedundancyHighlights,
                                            project.TopDependencies, project.WarningAggregation);
       }});
  EXPECT_EQ(compareAll(cases).size(), cases.size());
}

} // namespace
} // namespace kestrum::llm

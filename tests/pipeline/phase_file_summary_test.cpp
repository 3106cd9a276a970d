/*
 * Checks the file-summary phase: combinedHash as a digest of a file's entity body hashes that
 * ignores their order, and Summarize asking a model only for files whose digest changed. Each test
 * seeds a PhaseHarness with entities, and where needed with stored summaries, ambient declarations
 * and lint findings. It then runs Summarize against a loopback server or a fake model and checks
 * the stored records, the prompt text, progress counters, the phase-3 tally and log records. The
 * last test runs Summarize twice to see an identical prompt's answer reused across paths.
 */
#include "pipeline/phase_file_summary.h"

#include <gtest/gtest.h>

#include "llm/config.h"
#include "phase_fixture.h"
#include "pipeline/answer_pool.h"
#include "pipeline/reuse.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using phasetest::badRequest;
using phasetest::chatReply;
using phasetest::countOf;
using phasetest::ModelServer;
using phasetest::PhaseHarness;

// "file summary of PATH" from the "File: PATH" line; refuses paths containing "bad".
standin::HttpResponse fileSummaries(const std::string& prompt) {
  // Seven is the length of "\nFile: ", so the path runs from there to the end of that line.
  const size_t at = prompt.find("\nFile: ") + 7;
  const std::string path = prompt.substr(at, prompt.find('\n', at) - at);
  // A refused path comes back as a 400 reply, which Summarize counts as a failed query.
  if (path.find("bad") != std::string::npos) return badRequest();
  return chatReply("file summary of " + path + "\nWARNING: design: too many globals");
}

// Duplicates count and order does not: {h2,h1,h2} and {h1,h2,h2} both sort to "h1|h2|h2", while
// dropping one h2 gives another digest.
TEST(CombinedHash, SortedBodyHashesJoinedAndHashed) {
  auto e = [](const char* hash) {
    auto x = std::make_shared<records::EntityData>();
    x->BodyHash = hash;
    return x;
  };
  // sha256("h1|h2|h2") computed with Python's hashlib.
  const std::string expected = "7a5120c874b2a413a43421aeadf1acd42e46e6586011c9ad5dd116a9fb726399";
  EXPECT_EQ(combinedHash({e("h2"), e("h1"), e("h2")}), expected);
  EXPECT_EQ(combinedHash({e("h1"), e("h2"), e("h2")}), expected);
  EXPECT_NE(combinedHash({e("h1"), e("h2")}), expected);
}

TEST(Summarize, SummarisesChangedFilesAndLeavesUnchangedOnesAlone) {
  kestrum::testing::LogCapture log;
  ModelServer server(fileSummaries);
  PhaseHarness h({server.baseUrl()}, 2);
  auto a1 = h.addEntity(1, "One", "pkg/a.go");
  a1->RefinedSummary = "refined one";
  a1->RefinedWarnings = {records::Warning{"perf", "slow loop", "", 0}};
  h.addEntity(2, "Two", "pkg/a.go")->Phase1Summary = "first two";
  h.addEntity(3, "Three", "pkg/b.go");
  h.addEntity(4, "pkg/b.go", "pkg/b.go")->EntityType = "file";
  h.addEntity(5, "Lone", "pkg/c.go");
  auto& files = *h.d->store->FileSummaries;
  // b.go was summarised before and its bodies are unchanged.
  auto kept = std::make_shared<records::FileSummary>();
  kept->Summary = "old b";
  // The digest covers only entity 3; b.go staying unasked shows that the file-type entity 4 is
  // left out of it.
  kept->CombinedHash = combinedHash({h.d->allEntities[2]});
  files["pkg/b.go"] = kept;
  const records::FileSummary keptBefore = *kept;
  // a.go only has its coverage from discovery.
  files["pkg/a.go"] = std::make_shared<records::FileSummary>();
  files["pkg/a.go"]->Coverage = 62.5;
  (*h.d->store->FileAmbient)["pkg/a.go"] = "import \"fmt\"";
  (*h.d->store->LintIssues)["pkg/a.go"] = {
      records::LintIssue{1, "pkg/a.go", 3, 1, "error", "shadowed err", "vet", ""}};
  std::vector<std::string> updated;
  // Guards the list in case file updates are reported from more than one thread.
  std::mutex updatedMu;
  h.d->OnFileUpdate = [&](const std::string& p) {
    std::lock_guard<std::mutex> lock(updatedMu);
    updated.push_back(p);
  };

  ASSERT_TRUE(Summarize(*h.d).ok());

  EXPECT_EQ(server.prompts().size(), 2u);
  // The unchanged file's record is compared whole with the copy taken before the run.
  EXPECT_EQ(*kept, keptBefore);
  const records::FileSummary& a = *files.at("pkg/a.go");
  EXPECT_EQ(a.Summary, "file summary of pkg/a.go\nWARNING: design: too many globals");
  ASSERT_EQ(a.Warnings.size(), 1u);
  EXPECT_EQ(a.Warnings[0].Type, "design");
  EXPECT_EQ(a.CombinedHash, combinedHash({h.d->allEntities[0], h.d->allEntities[1]}));
  EXPECT_EQ(a.Coverage, 62.5);
  EXPECT_FALSE(a.UpdatedAt.isZero());
  ASSERT_EQ(a.Interactions.size(), 1u);
  EXPECT_EQ(a.Interactions[0].Stage, "Phase 3: File Summary");
  EXPECT_EQ(a.Interactions[0].Response, a.Summary);
  const std::string p = a.Interactions[0].Prompt.str();
  EXPECT_NE(p.find("Language: Go\nEntities: 2\n"), std::string::npos) << p;
  EXPECT_NE(p.find("Imports and global declarations:\nimport \"fmt\"\n"), std::string::npos);
  // One shows its refined summary and warnings, and Two, which has none, shows its phase-1
  // summary.
  EXPECT_NE(p.find("--- One (function) ---\nrefined one\nWarnings: [perf] slow loop;"),
            std::string::npos);
  EXPECT_NE(p.find("--- Two (function) ---\nfirst two\n"), std::string::npos);
  EXPECT_NE(p.find("- [error] shadowed err (line 3)"), std::string::npos);
  // c.go has no ambient declarations or findings, so those sections are left out rather than shown
  // empty.
  const std::string c = files.at("pkg/c.go")->Interactions.at(0).Prompt.str();
  EXPECT_EQ(c.find("Imports and global declarations"), std::string::npos);
  EXPECT_EQ(c.find("Lint findings"), std::string::npos);
  EXPECT_EQ(updated.size(), 2u);
  // Only the two files asked count towards progress; b.go is not in the total.
  EXPECT_EQ(h.d->completed, 2);
  EXPECT_EQ(h.d->total, 2);
  const std::string text = log.text();
  EXPECT_EQ(countOf(text, "msg=\"Summarize: found files for entities\" count=3"), 1u);
  EXPECT_EQ(countOf(text, "msg=\"Summarize: files to summarize\" count=2"), 1u);
  EXPECT_EQ(countOf(text, "msg=\"Summarizing file\" index=1 path=pkg/a.go"), 1u);
}

TEST(Summarize, FailedQueryKeepsTheOldSummaryAndAddsAnInteraction) {
  kestrum::testing::LogCapture log;
  ModelServer server(fileSummaries);
  PhaseHarness h({server.baseUrl()}, 1);
  h.addEntity(1, "One", "bad/a.go");
  auto old = std::make_shared<records::FileSummary>();
  old->Summary = "old";
  old->CombinedHash = "stale";
  (*h.d->store->FileSummaries)["bad/a.go"] = old;
  ASSERT_TRUE(Summarize(*h.d).ok());
  // Keeping the stale hash leaves the file marked changed, so the next run asks it again.
  EXPECT_EQ(old->Summary, "old");
  EXPECT_EQ(old->CombinedHash, "stale");
  ASSERT_EQ(old->Interactions.size(), 1u);
  EXPECT_EQ(old->Interactions[0].Response, "");
  // Done and total count the same items: the failed file is done, not completed.
  EXPECT_EQ(h.d->completed, 1);
  // Index 2 holds this phase's tally, matching the phase-3 stage name.
  EXPECT_EQ(h.d->tallies[2].failed, 1);
  EXPECT_EQ(countOf(log.text(), "msg=\"LLM query failed\" path=bad/a.go err="), 1u);
  EXPECT_EQ(countOf(log.text(),
                    "level=WARN msg=\"File summary failed\" index=1 percent=100 path=bad/a.go"),
            1u);
  EXPECT_EQ(countOf(log.text(), "msg=\"Completed file summary\""), 0u);
}

TEST(Summarize, NoEntitiesMeansNothingToDo) {
  kestrum::testing::LogCapture log;
  PhaseHarness h({"http://127.0.0.1:9/v1"}, 1);
  h.addEntity(1, "dir", "pkg")->EntityType = "folder";
  ASSERT_TRUE(Summarize(*h.d).ok());
  EXPECT_TRUE(h.d->store->FileSummaries->empty());
  EXPECT_EQ(h.d->progressName, "");
  // Both the files found and the files to summarise are logged with count=0, and no progress name
  // is set.
  EXPECT_EQ(countOf(log.text(), "count=0"), 2u);
}

// A file whose prompt was answered before for another path (one still in the store, or one
// this run's scan removed) takes that answer and its warnings without a request. The
// embedded prompt names the file, so a prompt set that does not shows it.
TEST(Summarize, AFilePromptAnsweredForAnotherPathIsNotAskedAgain) {
  struct Case {
    const char* what;
    std::string entity; // the entity defined by pkg/b.go; pkg/a.go defines "One"
    bool sourceRemoved; // pkg/a.go left the store in this run's scan
    bool asked;
  };
  const Case cases[] = {
      {"asked alike", "One", false, false},
      {"asked alike, the earlier file removed", "One", true, false},
      {"asked differently", "Two", false, true},
  };
  for (const Case& c : cases) {
    kestrum::testing::LogCapture log;
    PhaseHarness h;
    // The answer echoes the prompt, so the stored summary shows which prompt it answered.
    auto model = h.useModel([](const llm::ChatPrompt& p) {
      return kestrum::testing::modelAnswer("about " + std::string(p.user) +
                                           "\nWARNING: design: too many globals");
    });
    llm::Config cfg = llm::Default();
    // The template names the entities but not the path, so pkg/b.go defining "One" renders the
    // very prompt pkg/a.go was asked.
    cfg.Prompts["file_summary_prompt"] = "Summarise the file defining{{range .Entities}} "
                                         "{{.Name}}{{end}}.";
    h.d->cfg = std::make_shared<const llm::Config>(cfg);
    auto& files = *h.d->store->FileSummaries;
    h.addEntity(1, "One", "pkg/a.go");
    ASSERT_TRUE(Summarize(*h.d).ok());
    ASSERT_EQ(model->prompts().size(), 1u);
    const records::FileSummary source = *files.at("pkg/a.go");
    if (c.sourceRemoved) {
      // The summary is retired before it leaves the store, the hashes and the entity list, so its
      // answer can still be taken as a removed record's.
      retireFile(h.d->retired, *h.d->store, "pkg/a.go");
      files.erase("pkg/a.go");
      h.d->store->InputHashes->erase(reuse::fileKey("pkg/a.go"));
      h.d->allEntities.clear();
    }
    h.addEntity(2, c.entity, "pkg/b.go");

    ASSERT_TRUE(Summarize(*h.d).ok());
    const auto prompts = model->prompts();
    ASSERT_EQ(prompts.size(), c.asked ? 2u : 1u) << c.what;
    const records::FileSummary& b = *files.at("pkg/b.go");
    // Even a taken answer gets the digest of b.go's own entity, not a.go's.
    EXPECT_EQ(b.CombinedHash, combinedHash({h.d->allEntities.back()})) << c.what;
    EXPECT_EQ(b.Summary, "about Summarise the file defining " + c.entity +
                             ".\nWARNING: design: too many globals")
        << c.what;
    EXPECT_EQ(b.Warnings, source.Warnings) << c.what;
    EXPECT_EQ(b.Interactions.size(), c.asked ? 1u : 0u) << c.what;
    // A taken answer records the hash of the first prompt, which is identical to b.go's own; no
    // interaction is added for it.
    EXPECT_EQ(h.d->store->InputHashes->at(reuse::fileKey("pkg/b.go")),
              reuse::hashOf(c.asked ? prompts[1] : prompts[0]))
        << c.what;
    EXPECT_EQ(countOf(log.text(), "msg=\"Reused answers of identical prompts\" phase=3 count=1"),
              c.asked ? 0u : 1u)
        << c.what;
  }
}

} // namespace
} // namespace kestrum::pipeline

#include "pipeline/phase_refine.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "llm/dry_run_model.h"
#include "phase_fixture.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using phasetest::badRequest;
using phasetest::chatReply;
using phasetest::countOf;
using phasetest::firstLine;
using phasetest::ModelServer;
using phasetest::PhaseHarness;

// "refined NAME" for "Refine the summary of NAME using ..."; refuses "broken".
standin::HttpResponse refined(const std::string& prompt) {
  std::string name = firstLine(prompt).substr(std::string("Refine the summary of ").size());
  name = name.substr(0, name.find(' '));
  if (name == "broken") return badRequest();
  return chatReply("refined " + name + "\nWARNING: reliability: unchecked error");
}

std::string promptFor(const std::vector<std::string>& prompts, const std::string& name) {
  for (const auto& p : prompts) {
    if (firstLine(p) == "Refine the summary of " + name + " using the context around it.") return p;
  }
  ADD_FAILURE() << "no prompt for " << name;
  return "";
}

TEST(KestrumStage, PromptShowsCallersCalleesSimilarAndEarlierWarnings) {
  ModelServer server(refined);
  PhaseHarness h({server.baseUrl()}, 1);
  auto target = h.addEntity(1, "Cache.Get");
  target->Phase1Summary = "reads the cache";
  target->Phase1Warnings = {records::Warning{"style", "long", "high", 0}};
  // Callers and callees are the entities the calls were resolved to: not the other program's
  // Main of the same name, nor the File.Close that the external call "Close" does not reach.
  target->Callers = {"Main"};
  target->CallerIDs = {2};
  target->Callees = {"Close", "Cache.load"};
  target->CalleeIDs = {4};
  auto main = h.addEntity(2, "Main");
  main->RefinedSummary = "the entry point";
  h.addEntity(6, "Main", "tools/gen/main.go")->RefinedSummary = "another program's entry";
  h.addEntity(3, "File.Close")->RefinedSummary = "closes a file"; // short name only
  h.addEntity(4, "Cache.load");                                   // no summary at all
  auto twin = h.addEntity(5, "Cache.Peek");
  twin->RefinedSummary = "peeks";
  h.d->store->Dependencies = {records::SimilarityPair{5, 1, 0.876, 2, 0, "", 0},
                              records::SimilarityPair{1, 99, 0.5, 1, 0, "", 0},
                              records::SimilarityPair{2, 5, 0.9, 1, 0, "", 0}};

  ASSERT_TRUE(KestrumStage(*h.d).ok());

  const auto prompts = server.prompts();
  ASSERT_EQ(prompts.size(), 2u); // Cache.Get and Cache.load; the refined ones are skipped
  const std::string p = promptFor(prompts, "Cache.Get");
  EXPECT_NE(p.find("Earlier summary:\nreads the cache\n"), std::string::npos) << p;
  EXPECT_NE(p.find("- [style] long (confidence: high)"), std::string::npos);
  EXPECT_NE(p.find("calls Cache.Get):\n- Main: the entry point\n\n"), std::string::npos) << p;
  EXPECT_EQ(p.find("another program's entry"), std::string::npos) << p;
  // Cache.load comes later in the (serial) work list and has no summary yet.
  EXPECT_EQ(p.find("File.Close"), std::string::npos);
  EXPECT_NE(p.find("Callees (code that Cache.Get calls):\n- Cache.load: <nil>\n"),
            std::string::npos);
  // Similarity pairs a peer may have stored are kept in the file but never shown.
  EXPECT_EQ(p.find("Similar entities"), std::string::npos) << p;

  EXPECT_EQ(target->RefinedSummary, "refined Cache.Get\nWARNING: reliability: unchecked error");
  ASSERT_EQ(target->RefinedWarnings.size(), 1u);
  EXPECT_EQ(target->RefinedWarnings[0].Type, "reliability");
  EXPECT_FALSE(target->Performance.has_value()); // refinement leaves it alone
  ASSERT_EQ(target->Interactions.size(), 1u);
  EXPECT_EQ(target->Interactions[0].Stage, "Phase 2: Refinement");
  EXPECT_EQ(target->Interactions[0].Prompt, p);
  EXPECT_EQ(target->Interactions[0].Response, *target->RefinedSummary);
  EXPECT_EQ(h.d->completed, 2);
  EXPECT_EQ(h.d->total, 2);
}

// A refined summary is lent only where the whole prompt would be the same: the same entity
// moved to another file is not asked again, while another entity sharing its body (another
// name, other callers) is.
TEST(KestrumStage, SkipsFilesRefinedAndRepeatedPromptsAndRefinesBlankOnesAndSharedBodies) {
  kestrum::testing::LogCapture log;
  ModelServer server(refined);
  PhaseHarness h({server.baseUrl()}, 1);
  h.addEntity(1, "a.go")->EntityType = "file";
  auto first = h.addEntity(2, "First");
  first->RefinedSummary = "shared text";
  first->BodyHash = "same";
  auto copy = h.addEntity(3, "Copy");
  copy->Body = first->Body;
  copy->BodyHash = "same";
  auto blank = h.addEntity(4, "Blank");
  blank->RefinedSummary = " \n\t";
  auto failing = h.addEntity(5, "broken");
  auto moved = h.addEntity(6, "First", "pkg/b.go");
  moved->BodyHash = "same";

  ASSERT_TRUE(KestrumStage(*h.d).ok());

  const auto prompts = server.prompts();
  // Copy, Blank, then broken once: a refusal (400) is not asked again.
  ASSERT_EQ(prompts.size(), 3u);
  std::set<std::string> asked;
  for (const auto& p : prompts)
    asked.insert(firstLine(p));
  EXPECT_EQ(asked,
            (std::set<std::string>{"Refine the summary of Blank using the context around it.",
                                   "Refine the summary of Copy using the context around it.",
                                   "Refine the summary of broken using the context around it."}));
  EXPECT_EQ(blank->RefinedSummary, "refined Blank\nWARNING: reliability: unchecked error");
  EXPECT_EQ(copy->RefinedSummary, "refined Copy\nWARNING: reliability: unchecked error");
  EXPECT_EQ(moved->RefinedSummary, "shared text");
  EXPECT_TRUE(moved->Interactions.empty());
  EXPECT_FALSE(failing->RefinedSummary.has_value());
  ASSERT_EQ(failing->Interactions.size(), 1u);
  EXPECT_EQ(failing->Interactions[0].Response, "");
  const std::string text = log.text();
  EXPECT_EQ(countOf(text, "msg=\"Skipping entity (file/folder)\" name=a.go id=1"), 1u);
  EXPECT_EQ(countOf(text, "msg=\"Skipping entity (already refined)\" name=First id=2"), 1u);
  EXPECT_EQ(countOf(text, "msg=\"Skipping entity (duplicate body)\" name=First id=6 "
                          "duplicate_of=\"shared text\""),
            1u);
  EXPECT_EQ(countOf(text, "duplicate body"), 1u);
  EXPECT_EQ(countOf(text, "msg=\"LLM query failed\" entity=broken"), 1u);
  EXPECT_EQ(countOf(text, "level=WARN msg=\"Refinement failed\""), 1u);
  // Already refined and the repeated prompt: reused; the two queried ones answered.
  EXPECT_EQ(h.d->tallies[1].reused, 2);
  EXPECT_EQ(h.d->tallies[1].answered, 2);
  EXPECT_EQ(h.d->tallies[1].failed, 1);
  EXPECT_EQ(h.d->completed, 3);

  // The lent summary stands on the next run without a request.
  ASSERT_TRUE(KestrumStage(*h.d).ok());
  EXPECT_EQ(server.prompts().size(), 4u); // broken alone, asked again
}

TEST(KestrumStage, DryRunRendersEveryQueuedEntityAndStoresNothing) {
  PhaseHarness h({"http://127.0.0.1:9/v1", "http://127.0.0.1:9/v2"}, 2);
  for (int64_t i = 1; i <= 15; ++i) {
    auto e = h.addEntity(i, "e" + std::to_string(i));
    e->Callees = {"e" + std::to_string(i % 15 + 1)};
    e->CalleeIDs = {i % 15 + 1};
  }
  h.d->DryRun = true;
  ASSERT_TRUE(KestrumStage(*h.d).ok());
  for (const auto& e : h.d->allEntities) {
    EXPECT_FALSE(e->RefinedSummary.has_value()) << e->Name;
    EXPECT_TRUE(e->Interactions.empty()) << e->Name;
  }
  EXPECT_EQ(h.d->tallies[1].validated, 15);
}

} // namespace
} // namespace kestrum::pipeline

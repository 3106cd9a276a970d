// Single-entity regeneration against a chat-completion server on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/config.h"
#include "phase_fixture.h"
#include "pipeline/regenerate.h"

namespace kestrum::pipeline {
namespace {

using phasetest::badRequest;
using phasetest::chatReply;
using phasetest::ModelServer;
using phasetest::PhaseHarness;
using ::testing::HasSubstr;
using ::testing::Not;

// An entity that has been through both phases, with one earlier interaction.
records::EntityPtr documented(PhaseHarness& h, int64_t id, const std::string& name) {
  // Registers the entity with the harness so RegenKestrumSingle can find it by id. The fields set
  // below are ones a regeneration must replace (RefinedSummary) or keep (Phase1Summary, the
  // warning, the earlier interaction).
  auto e = h.addEntity(id, name);
  e->Phase1Summary = "first summary of " + name;
  e->RefinedSummary = "earlier refined summary of " + name;
  e->RefinedWarnings = {records::Warning{"BUG", "off by one", "high", 3}};
  records::Interaction old;
  old.Stage = "Phase 2: Refinement";
  old.Prompt = "old prompt";
  old.Response = "old response";
  // The earlier interaction shows that a regeneration appends to the list: after success it holds
  // two entries, and the first still reads "old response".
  e->Interactions.push_back(old);
  return e;
}

// One row per accepted stage: the stage passed in, the Stage label expected on the new
// interaction, the text the prompt must start with, and whether the prompt quotes the earlier
// refined summary.
struct StageCase {
  int64_t stage;
  const char* interactionStage;
  const char* promptOpening;
  bool showsEarlierSummary;
};

class RegenStageTest : public ::testing::TestWithParam<StageCase> {};

TEST_P(RegenStageTest, ReplacesRefinedSummaryAndRecordsOneInteraction) {
  const StageCase& c = GetParam();
  // The harness gets both URLs, but only the first server may be asked; any prompt reaching unused
  // fails the check that its list stays empty.
  ModelServer server([](const std::string&) { return chatReply("regenerated text"); });
  ModelServer unused([](const std::string&) { return chatReply("wrong endpoint"); });
  PhaseHarness h({server.baseUrl(), unused.baseUrl()});
  auto target = documented(h, 7, "Cache.Get");
  auto other = documented(h, 8, "Cache.Put");
  // A copy taken before the call; comparing it afterwards shows that regenerating entity 7 leaves
  // entity 8 untouched.
  const records::EntityData otherBefore = *other;
  std::vector<int64_t> updates;
  // Collects every id passed to OnEntityUpdate; success must report the regenerated id exactly
  // once.
  h.d->OnEntityUpdate = [&](int64_t id) { updates.push_back(id); };

  Status s = RegenKestrumSingle(*h.d, 7, c.stage);
  ASSERT_TRUE(s.ok()) << s.error().message();

  ASSERT_EQ(server.prompts().size(), 1u);
  EXPECT_TRUE(unused.prompts().empty());
  const std::string prompt = server.prompts()[0];
  EXPECT_THAT(prompt, ::testing::StartsWith(c.promptOpening));
  EXPECT_THAT(prompt, HasSubstr(target->Body.str()));
  // Stage 3 refines, so its prompt quotes the earlier refined summary; stage 2 writes afresh and
  // must not include it.
  if (c.showsEarlierSummary) {
    EXPECT_THAT(prompt, HasSubstr("earlier refined summary of Cache.Get"));
  } else {
    EXPECT_THAT(prompt, Not(HasSubstr("earlier refined summary")));
  }

  // Only RefinedSummary takes the answer; Phase1Summary and the single warning keep their values.
  EXPECT_EQ(target->RefinedSummary, "regenerated text");
  EXPECT_EQ(target->Phase1Summary, "first summary of Cache.Get");
  ASSERT_EQ(target->RefinedWarnings.size(), 1u);
  // Performance comes from the server's reply: 100 prompt tokens and 20 new tokens, and the new
  // interaction carries the same values.
  ASSERT_TRUE(target->Performance.has_value());
  EXPECT_EQ(target->Performance->PromptTokens, 100);
  EXPECT_EQ(target->Performance->NewTokens, 20);
  ASSERT_EQ(target->Interactions.size(), 2u);
  const records::Interaction& added = target->Interactions.back();
  EXPECT_EQ(added.Stage, c.interactionStage);
  EXPECT_EQ(added.Prompt, prompt);
  EXPECT_EQ(added.Response, "regenerated text");
  EXPECT_EQ(added.Performance, target->Performance);
  EXPECT_NE(added.Timestamp, records::Time{});
  EXPECT_EQ(target->Interactions.front().Response, "old response");

  EXPECT_EQ(*other, otherBefore);
  EXPECT_EQ(updates, std::vector<int64_t>{7});
}

// Stage 2 prompts open with the entity-summary wording and record "Kestrumation Regen"; stage 3
// prompts name the entity in their opening and record "Refinement Regen".
INSTANTIATE_TEST_SUITE_P(Stages, RegenStageTest,
                         ::testing::Values(StageCase{2, "Kestrumation Regen",
                                                     "Write a one-paragraph description", false},
                                           StageCase{3, "Refinement Regen",
                                                     "Refine the summary of Cache.Get", true}));

// The counter numbers the answers, so the stage 3 prompt must quote "answer 1", written by the
// stage 2 call, rather than the summary set by documented(). Interactions go from one to three.
TEST(RegenKestrumSingle, StageThreeRefinesTheResultOfTheLastRegeneration) {
  int n = 0;
  ModelServer server(
      [&](const std::string&) { return chatReply("answer " + std::to_string(++n)); });
  PhaseHarness h({server.baseUrl()});
  auto e = documented(h, 7, "Cache.Get");
  ASSERT_TRUE(RegenKestrumSingle(*h.d, 7, 2).ok());
  ASSERT_TRUE(RegenKestrumSingle(*h.d, 7, 3).ok());
  ASSERT_EQ(server.prompts().size(), 2u);
  EXPECT_THAT(server.prompts()[1], HasSubstr("Earlier summary:\nanswer 1\n"));
  EXPECT_EQ(e->RefinedSummary, "answer 2");
  EXPECT_EQ(e->Interactions.size(), 3u);
}

// With no refined summary, stage 3 leaves the earlier-summary block empty rather than falling back
// to Phase1Summary.
TEST(RegenKestrumSingle, StageThreeWithoutRefinedSummaryShowsAnEmptyEarlierSummary) {
  ModelServer server([](const std::string&) { return chatReply("fresh"); });
  PhaseHarness h({server.baseUrl()});
  auto e = h.addEntity(5, "Lookup");
  e->Phase1Summary = "phase one text";
  ASSERT_TRUE(RegenKestrumSingle(*h.d, 5, 3).ok());
  ASSERT_EQ(server.prompts().size(), 1u);
  EXPECT_THAT(server.prompts()[0], HasSubstr("Earlier summary:\n\n"));
  EXPECT_THAT(server.prompts()[0], Not(HasSubstr("phase one text")));
  EXPECT_EQ(e->RefinedSummary, "fresh");
}

// A blank answer is no summary: the earlier one and its warnings stay, and the call fails.
TEST(RegenKestrumSingle, BlankAnswerKeepsTheRefinedSummaryAndFails) {
  // An empty string and whitespace alone are both blank. Each gets a fresh server and harness, so
  // the two cases share no state.
  for (const char* blank : {"", " \n\t"}) {
    ModelServer server([&](const std::string&) { return chatReply(blank); });
    PhaseHarness h({server.baseUrl()});
    auto e = documented(h, 7, "Cache.Get");
    Status s = RegenKestrumSingle(*h.d, 7, 2);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "LLM returned empty response");
    EXPECT_EQ(e->RefinedSummary, "earlier refined summary of Cache.Get");
    EXPECT_EQ(e->RefinedWarnings.size(), 1u);
    // The interaction is still appended even though the call fails; it holds the prompt and an
    // empty response.
    EXPECT_EQ(e->Interactions.back().Response, "");
  }
}

// type defaults to "function", an accepted kind, so only rows that set another type test the type
// check.
struct RefusalCase {
  const char* name;
  int64_t id;
  int64_t stage;
  bool withClient;
  const char* error;
  const char* type = "function"; // of entity 7
};

class RegenRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal happens before a prompt is sent, the entity changes, or the update callback runs.
TEST_P(RegenRefusalTest, FailsBeforeAnythingChanges) {
  const RefusalCase& c = GetParam();
  ModelServer server([](const std::string&) { return chatReply("should not be asked"); });
  PhaseHarness h(c.withClient ? std::vector<std::string>{server.baseUrl()}
                              : std::vector<std::string>{});
  auto e = documented(h, 7, "Cache.Get");
  e->EntityType = c.type;
  const records::EntityData before = *e;
  bool called = false;
  h.d->OnEntityUpdate = [&](int64_t) { called = true; };

  Status s = RegenKestrumSingle(*h.d, c.id, c.stage);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), c.error);
  EXPECT_EQ(*e, before);
  EXPECT_TRUE(server.prompts().empty());
  EXPECT_FALSE(called);
}

// The rows fix the order of checks. An unknown id is reported first, even with a bad stage or no
// client. A missing client comes before a bad stage ("noClient" uses stage 4), and a bad stage
// comes before a wrong type ("namespaceBadStage").
INSTANTIATE_TEST_SUITE_P(
    Checks, RegenRefusalTest,
    ::testing::Values(
        RefusalCase{"missing", 99, 2, true, "entity not found: 99"},
        RefusalCase{"missingAndBadStage", 99, 4, true, "entity not found: 99"},
        RefusalCase{"missingWithoutClient", 99, 2, false, "entity not found: 99"},
        RefusalCase{"noClient", 7, 4, false, "no LLM clients configured"},
        RefusalCase{"stageFour", 7, 4, true, "invalid stage: 4"},
        RefusalCase{"stageOne", 7, 1, true, "invalid stage: 1"},
        RefusalCase{"negativeStage", 7, -3, true, "invalid stage: -3"},
        RefusalCase{"namespace", 7, 2, true,
                    "entity 7 is a namespace: only functions and types are "
                    "regenerated",
                    "namespace"},
        RefusalCase{"fileStageThree", 7, 3, true,
                    "entity 7 is a file: only functions and types are regenerated", "file"},
        RefusalCase{"folder", 7, 2, true,
                    "entity 7 is a folder: only functions and types are regenerated", "folder"},
        RefusalCase{"namespaceWithoutClient", 7, 2, false, "no LLM clients configured",
                    "namespace"},
        RefusalCase{"namespaceBadStage", 7, 5, true, "invalid stage: 5", "namespace"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rejected request still leaves one new interaction with its stage and prompt and an empty
// response. Performance stays unset, RefinedSummary is kept, and no update is reported.
TEST(RegenKestrumSingle, FailedQueryLeavesOneInteractionWithoutResponse) {
  ModelServer server([](const std::string&) { return badRequest(); });
  PhaseHarness h({server.baseUrl()});
  auto e = documented(h, 7, "Cache.Get");
  bool called = false;
  h.d->OnEntityUpdate = [&](int64_t) { called = true; };

  Status s = RegenKestrumSingle(*h.d, 7, 3);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("rejected by the test"));
  EXPECT_EQ(e->RefinedSummary, "earlier refined summary of Cache.Get");
  EXPECT_FALSE(e->Performance.has_value());
  ASSERT_EQ(e->Interactions.size(), 2u);
  EXPECT_EQ(e->Interactions.back().Stage, "Refinement Regen");
  EXPECT_FALSE(e->Interactions.back().Prompt.empty());
  EXPECT_EQ(e->Interactions.back().Response, "");
  EXPECT_FALSE(called);
}

// Rendering fails before anything is sent, and the error names the unknown field. Unlike a failed
// query, no interaction is added, so the entity equals its copy.
TEST(RegenKestrumSingle, TemplateFailureSendsNothingAndChangesNothing) {
  ModelServer server([](const std::string&) { return chatReply("ok"); });
  PhaseHarness h({server.baseUrl()});
  auto e = documented(h, 7, "Cache.Get");
  const records::EntityData before = *e;
  llm::Config cfg = llm::Default();
  cfg.Prompts["entity_summary_prompt"] = "{{.Target.NoSuchField}}";
  // Only entity_summary_prompt differs from the defaults in the config the harness now uses.
  h.d->cfg = std::make_shared<const llm::Config>(cfg);
  Status s = RegenKestrumSingle(*h.d, 7, 2);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("NoSuchField"));
  EXPECT_EQ(*e, before);
  EXPECT_TRUE(server.prompts().empty());
}

} // namespace
} // namespace kestrum::pipeline

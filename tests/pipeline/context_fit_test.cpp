// The phases against the stand-in chat server configured with a llama.cpp context limit:
// items far larger than the context are documented with reduced prompts, none is refused
// when the context size is known, and a run that must learn it from refusals still
// documents everything.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "phase_fixture.h"
#include "pipeline/fitted_query.h"
#include "pipeline/phase_entity_summary.h"
#include "pipeline/phase_file_summary.h"
#include "pipeline/phase_folder_summary.h"
#include "pipeline/phase_project.h"
#include "pipeline/phase_refine.h"
#include "pipeline/regenerate.h"
#include "pipeline/reuse.h"
#include "standin.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using phasetest::PhaseHarness;

constexpr int64_t kContextTokens = 8192;

std::string summaryText(const std::string& name, size_t bytes) {
  std::string s = "The function " + name + " does its work. ";
  while (s.size() < bytes)
    s += "It reads the input, checks each value and writes the result. ";
  return s;
}

bool hasContextWarning(const std::vector<records::Warning>& warnings, const std::string& what) {
  for (const auto& w : warnings)
    if (w.Type == "CONTEXT" && w.Message.find(what) != std::string::npos) return true;
  return false;
}

// A Documenter served by a stand-in whose context holds kContextTokens tokens.
struct ContextRun {
  standin::StandIn server;
  PhaseHarness h;

  explicit ContextRun(standin::Options o, bool knowContext = true)
      : server(withSlots(std::move(o))), h({start(server)}, 4) {
    if (knowContext) h.d->context->setContextTokens(kContextTokens);
  }

  static standin::Options withSlots(standin::Options o) {
    o.slots = 4;
    if (o.contextTokens == 0) o.contextTokens = kContextTokens;
    return o;
  }
  static std::string start(standin::StandIn& s) {
    EXPECT_TRUE(s.start().ok());
    return s.baseUrl();
  }
};

TEST(ContextFit, SixtyKilobyteFunctionKeepsItsSignatureStartAndEnd) {
  ContextRun run({});
  auto e = run.h.addEntity(1, "huge");
  e->Signature = "func huge(input []byte) (int, error)";
  std::string body = "func huge(input []byte) (int, error) {\n  first := 1\n";
  for (int i = 0; body.size() < 60 * 1024; ++i)
    body += fmt::format("  step{} := compute(input, {})\n", i, i);
  body += "  return last, nil\n}";
  e->Body = body;

  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());

  EXPECT_EQ(run.server.refusedForSize(), 0);
  ASSERT_TRUE(e->Phase1Summary.has_value());
  EXPECT_TRUE(hasContextWarning(e->Phase1Warnings, "middle of the code"));
  ASSERT_FALSE(e->Interactions.empty());
  const std::string prompt = e->Interactions.back().Prompt.str();
  EXPECT_LT(prompt.size(), 30000U);
  EXPECT_NE(prompt.find("Signature: func huge(input []byte) (int, error)"), std::string::npos);
  EXPECT_NE(prompt.find("first := 1"), std::string::npos);
  EXPECT_NE(prompt.find("return last, nil"), std::string::npos);
  EXPECT_NE(prompt.find("left out here"), std::string::npos);
  EXPECT_NE(prompt.find("shortened to fit the model's context window"), std::string::npos);
}

TEST(ContextFit, HubWithThreeHundredCallersKeepsItsNearestCallers) {
  ContextRun run({});
  auto hub = run.h.addEntity(1, "pkg.hub", "pkg/hub.go");
  hub->Phase1Summary = summaryText("hub", 300);
  hub->Metadata.StartLine = 1000;
  for (int i = 0; i < 300; ++i) {
    const bool sameFile = i < 150;
    const std::string name = fmt::format("pkg.{}{}", sameFile ? "near" : "far", i);
    auto caller = run.h.addEntity(10 + i, name, sameFile ? "pkg/hub.go" : "other/x.go");
    caller->Metadata.StartLine = sameFile ? 1000 + (i + 1) * 10 : i;
    caller->Phase1Summary = summaryText(name, 300);
    caller->Callees = {"pkg.hub"};
    caller->CalleeIDs = {hub->ID};
    hub->Callers.push_back(name);
    hub->CallerIDs.push_back(caller->ID);
  }

  ASSERT_TRUE(KestrumStage(*run.h.d).ok());

  EXPECT_EQ(run.server.refusedForSize(), 0);
  for (const auto& e : run.h.d->allEntities)
    EXPECT_TRUE(e->RefinedSummary.has_value()) << e->Name;
  EXPECT_TRUE(hasContextWarning(hub->RefinedWarnings, "of 300 callers"));
  const std::string prompt = hub->Interactions.back().Prompt.str();
  EXPECT_NE(prompt.find("pkg.near0:"), std::string::npos) << prompt; // the nearest caller stays
  EXPECT_EQ(prompt.find("pkg.far"), std::string::npos);              // other files go first
}

TEST(ContextFit, FileWithTwoHundredEntitiesMentionsEveryEntity) {
  ContextRun run({});
  for (int i = 0; i < 200; ++i) {
    auto e = run.h.addEntity(i + 1, fmt::format("pkg.F{}", i), "pkg/big.go");
    e->RefinedSummary = summaryText(e->Name, 400);
  }

  ASSERT_TRUE(Summarize(*run.h.d).ok());

  EXPECT_EQ(run.server.refusedForSize(), 0);
  const auto& record = run.h.d->store->FileSummaries->at("pkg/big.go");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->Summary.empty());
  EXPECT_TRUE(hasContextWarning(record->Warnings, "entity summaries shortened"));
  const std::string prompt = record->Interactions.back().Prompt.str();
  for (int i = 0; i < 200; ++i)
    EXPECT_NE(prompt.find(fmt::format("--- pkg.F{} (function) ---", i)), std::string::npos) << i;
}

// 300 files in 40 folders, three summarised entities each.
void addProject(PhaseHarness& h) {
  int64_t id = 1;
  for (int f = 0; f < 300; ++f) {
    const std::string path = fmt::format("proj/dir{:02}/file{:03}.go", f % 40, f);
    for (int k = 0; k < 3; ++k) {
      auto e = h.addEntity(id++, fmt::format("dir{}.Func{}_{}", f % 40, f, k), path);
      e->RefinedSummary = summaryText(e->Name, 250);
    }
  }
  h.d->roots = {"proj"};
}

void expectProjectDocumented(const ContextRun& run) {
  const records::ProjectStore& s = *run.h.d->store;
  ASSERT_TRUE(s.FileSummaries.has_value());
  EXPECT_EQ(s.FileSummaries->size(), 300U);
  for (const auto& [path, record] : *s.FileSummaries)
    EXPECT_TRUE(record && !record->Summary.empty()) << path;
  ASSERT_TRUE(s.FolderSummaries.has_value());
  EXPECT_EQ(s.FolderSummaries->size(), 40U);
  for (const auto& [path, record] : *s.FolderSummaries)
    EXPECT_TRUE(record && !record->Summary.empty()) << path;
  EXPECT_FALSE(s.Analysis.OverallSummary.empty());
  EXPECT_EQ(run.h.d->tallies[4].answered, 1);
}

TEST(ContextFit, ProjectOfThreeHundredFilesGetsItsAuditInParts) {
  ContextRun run({});
  addProject(run.h);

  ASSERT_TRUE(Summarize(*run.h.d).ok());
  ASSERT_TRUE(FolderSummaryStage(*run.h.d).ok());
  const int64_t before = run.server.chatRequests();
  ASSERT_TRUE(SummarizeProject(*run.h.d).ok());

  expectProjectDocumented(run);
  EXPECT_EQ(run.server.refusedForSize(), 0);
  EXPECT_GT(run.server.chatRequests() - before, 2); // parts and their combination

  // A second run with nothing changed asks nothing: the parts' prompts are the input.
  const int64_t after = run.server.chatRequests();
  ASSERT_TRUE(Summarize(*run.h.d).ok());
  ASSERT_TRUE(FolderSummaryStage(*run.h.d).ok());
  ASSERT_TRUE(SummarizeProject(*run.h.d).ok());
  EXPECT_EQ(run.server.chatRequests(), after);
  EXPECT_EQ(run.h.d->tallies[4].reused, 1);
}

TEST(ContextFit, UnknownContextIsLearntFromTheFirstRefusal) {
  ContextRun run({}, /*knowContext=*/false);
  addProject(run.h);

  ASSERT_TRUE(Summarize(*run.h.d).ok());
  ASSERT_TRUE(FolderSummaryStage(*run.h.d).ok());
  ASSERT_TRUE(SummarizeProject(*run.h.d).ok());

  expectProjectDocumented(run);
  EXPECT_EQ(run.h.d->context->contextTokens(), kContextTokens);
  EXPECT_GE(run.server.refusedForSize(), 1);
  for (const auto& t : run.h.d->tallies)
    EXPECT_EQ(t.failed, 0);
}

TEST(ContextFit, RefusalDespiteTheEstimateIsRetriedTighter) {
  // The server says 8192 tokens but takes no more than 16,000 bytes: the estimate of what
  // fits is too generous, and each over-long prompt is refused once.
  standin::Options o;
  o.contextBytes = 16000;
  ContextRun run(o);
  auto e = run.h.addEntity(1, "huge");
  e->Body = std::string(60 * 1024, 'x');

  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());

  EXPECT_EQ(run.server.refusedForSize(), 1);
  EXPECT_TRUE(e->Phase1Summary.has_value());
  EXPECT_EQ(run.h.d->tallies[0].answered, 1);
  EXPECT_EQ(run.h.d->tallies[0].failed, 0);
  EXPECT_LE(e->Interactions.back().Prompt.size(), 16000U);
}

TEST(ContextFit, ContextIsLearntFromARefusalInOpenAIsWords) {
  // vLLM's refusal names the context only in its message, as OpenAI's API does.
  standin::Options o;
  o.openAIRefusals = true;
  ContextRun run(o, /*knowContext=*/false);
  auto e = run.h.addEntity(1, "huge");
  e->Body = "func huge() {\n" + std::string(60 * 1024, 'x') + "\n}";

  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());

  EXPECT_EQ(run.server.refusedForSize(), 1);
  EXPECT_EQ(run.h.d->context->contextTokens(), kContextTokens);
  EXPECT_TRUE(e->Phase1Summary.has_value());
  EXPECT_EQ(run.h.d->tallies[0].answered, 1);
  EXPECT_EQ(run.h.d->tallies[0].failed, 0);
}

// A table of hex numbers, which tokenizers cut into about one token per byte.
std::string hexTable(size_t bytes) {
  std::string body = "static const unsigned char kTable[] = {\n";
  for (int i = 0; body.size() < bytes; ++i)
    body += fmt::format("  0x{:02x}, 0x{:02x}, 0x{:02x}, 0x{:02x},\n", i % 256, (i * 7) % 256,
                        (i * 13) % 256, (i * 31) % 256);
  return body + "};";
}

// A stand-in that counts tokens and cuts, as llama.cpp with its context shift did, whatever
// prompt does not fit: a prompt that gets past the count is answered unnoticed. Its tokenizer
// takes prose at about 4.5 bytes per token, code at 2 to 3 and hex tables at barely 1.2
// (bytesPerToken 0), or every text at one rate.
standin::Options countingServer(int64_t contextTokens, int64_t bytesPerToken) {
  standin::Options o;
  o.contextTokens = contextTokens;
  o.bytesPerToken = bytesPerToken;
  o.wordTokens = bytesPerToken == 0;
  o.tokenize = true;
  o.cutPrompts = true;
  return o;
}

TEST(ContextFit, DenseCodeIsCountedBeforeItIsSentAndMadeToFitAtItsOwnRate) {
  // A hex table at barely more than one byte per token: a third of what the estimate assumes.
  ContextRun run(countingServer(2048, 0), /*knowContext=*/false);
  run.h.d->context->setContextTokens(2048);
  auto e = run.h.addEntity(1, "kTable", "pkg/table.c");
  e->Body = hexTable(23 * 1024);
  auto prose = run.h.addEntity(2, "small", "pkg/small.c");

  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());

  EXPECT_EQ(run.server.refusedForSize(), 0);
  EXPECT_EQ(run.server.cutForSize(), 0);
  EXPECT_EQ(run.h.d->tallies[0].answered, 2);
  ASSERT_TRUE(e->Phase1Summary.has_value());
  EXPECT_NE(e->Phase1Summary->find("kTable"), std::string::npos) << *e->Phase1Summary;
  EXPECT_TRUE(hasContextWarning(e->Phase1Warnings, "middle of the code"));
  // The first prompt, within the estimate's budget, was counted over the limit and not sent;
  // the second, at the table's own rate, was.
  ASSERT_EQ(e->Interactions.size(), 2u);
  EXPECT_TRUE(e->Interactions.front().Response.empty());
  EXPECT_LT(e->Interactions.back().Prompt.size(), e->Interactions.front().Prompt.size() / 2);
  EXPECT_EQ(run.server.chatRequests(), 2); // one for each entity
  // The refit is this prompt's own: the run's estimate stays where it was.
  EXPECT_DOUBLE_EQ(run.h.d->context->bytesPerToken(), llm::ContextBudget::kBytesPerToken);
  EXPECT_TRUE(prose->Phase1Summary.has_value());
}

TEST(ContextFit, AnAnswerToAPromptTheServerCutIsNeverStored) {
  // The run believes in a context four times the server's (a stale figure): the first prompt
  // fits the belief, the server cuts it and answers, and the answer is dropped.
  ContextRun run(countingServer(2048, 4), /*knowContext=*/true);
  auto e = run.h.addEntity(1, "big");
  std::string body = "func big() {\n";
  for (int i = 0; body.size() < 16 * 1024; ++i)
    body += fmt::format("  step{} := compute(input, {})\n", i, i);
  e->Body = body + "}";

  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());

  EXPECT_EQ(run.server.cutForSize(), 1);
  EXPECT_EQ(run.h.d->tallies[0].answered, 1);
  ASSERT_TRUE(e->Phase1Summary.has_value());
  // The stand-in's answer to the cut prompt would not know the entity: its opening was cut.
  EXPECT_NE(e->Phase1Summary->find("big is a function"), std::string::npos) << *e->Phase1Summary;
  EXPECT_LT(run.h.d->context->contextTokens(), 2048);
  ASSERT_EQ(e->Interactions.size(), 2u);
  EXPECT_TRUE(e->Interactions.front().Response.empty()); // the cut one holds no answer
}

TEST(ContextFit, TheAnswerIsBoundedByItsShareAndOneCutByItIsKept) {
  ContextRun run(countingServer(1024, 4), /*knowContext=*/false);
  run.h.d->context = std::make_shared<llm::ContextBudget>(5);
  run.h.d->context->setContextTokens(1024);
  auto e = run.h.addEntity(1, "small");
  kestrum::testing::LogCapture logs;
  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());
  EXPECT_TRUE(logs.contains("level=WARN msg=\"Answer cut at its token limit; kept as it is\" "
                            "item=\"entity small\" max_tokens=5 answer_tokens=5"))
      << logs.text();
  ASSERT_TRUE(e->Phase1Summary.has_value());
  // The stand-in stops at max_tokens words and says "length".
  EXPECT_EQ(std::count(e->Phase1Summary->begin(), e->Phase1Summary->end(), ' '), 4)
      << *e->Phase1Summary;
  EXPECT_EQ(run.h.d->tallies[0].answered, 1);
}

TEST(ContextFit, EveryPhaseFitsAThousandTokenContextWithDenseCode) {
  // 1,024 tokens per slot, code and tables denser than the estimate: prompts are counted over
  // and made smaller, the audit in parts; none is refused or cut by the server.
  ContextRun run(countingServer(1024, 0), /*knowContext=*/false);
  run.h.d->context->setContextTokens(1024);
  int64_t id = 1;
  for (int f = 0; f < 25; ++f) {
    const std::string path = fmt::format("proj/dir{}/file{:02}.go", f % 4, f);
    for (int k = 0; k < 2; ++k) {
      auto e = run.h.addEntity(id++, fmt::format("dir{}.Func{}_{}", f % 4, f, k), path);
      e->Body = hexTable(k == 0 ? 3000 : 300);
    }
  }
  run.h.d->roots = {"proj"};

  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());
  ASSERT_TRUE(KestrumStage(*run.h.d).ok());
  ASSERT_TRUE(Summarize(*run.h.d).ok());
  ASSERT_TRUE(FolderSummaryStage(*run.h.d).ok());
  ASSERT_TRUE(SummarizeProject(*run.h.d).ok());

  EXPECT_EQ(run.server.refusedForSize(), 0);
  EXPECT_EQ(run.server.cutForSize(), 0);
  for (size_t p = 0; p < run.h.d->tallies.size(); ++p) {
    SCOPED_TRACE("phase " + std::to_string(p + 1));
    EXPECT_EQ(run.h.d->tallies[p].failed, 0);
    EXPECT_GT(run.h.d->tallies[p].answered, 0);
  }
  EXPECT_FALSE(run.h.d->store->Analysis.OverallSummary.empty());
}

TEST(ContextFit, AnUnchangedItemIsNotAskedAgainWhenTheContextMoves) {
  ContextRun run({}, /*knowContext=*/true);
  addProject(run.h);
  auto huge = run.h.addEntity(5000, "huge", "proj/dir00/huge.go");
  huge->Body = "func huge() {\n" + std::string(60 * 1024, 'x') + "\n}";
  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());
  ASSERT_TRUE(Summarize(*run.h.d).ok());
  ASSERT_TRUE(FolderSummaryStage(*run.h.d).ok());
  ASSERT_TRUE(SummarizeProject(*run.h.d).ok());
  const int64_t asked = run.server.chatRequests();

  // A smaller context and a lower rate reduce every prompt differently; nothing is asked.
  for (const int64_t tokens : {int64_t{4096}, int64_t{32768}}) {
    SCOPED_TRACE(tokens);
    run.h.d->context->setContextTokens(tokens);
    run.h.d->context->lowerBytesPerToken(2.5);
    ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());
    ASSERT_TRUE(Summarize(*run.h.d).ok());
    ASSERT_TRUE(FolderSummaryStage(*run.h.d).ok());
    ASSERT_TRUE(SummarizeProject(*run.h.d).ok());
    EXPECT_EQ(run.server.chatRequests(), asked);
  }
}

TEST(ContextFit, AResultKeyedByItsReducedPromptAsBeforeStandsAndIsKeyedAnew) {
  ContextRun run({}, /*knowContext=*/true);
  auto huge = run.h.addEntity(1, "huge");
  huge->Body = "func huge() {\n" + std::string(60 * 1024, 'x') + "\n}";
  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());
  const int64_t asked = run.server.chatRequests();
  ASSERT_EQ(asked, 1);
  // As older versions keyed it: the hash of the prompt as the context reduced it.
  const std::string sent = huge->Interactions.back().Prompt.str();
  const std::string key = reuse::entityKey(1);
  const std::string whole = (*run.h.d->store->InputHashes)[key];
  reuse::remember(*run.h.d->store, key, sent);
  ASSERT_NE((*run.h.d->store->InputHashes)[key], whole);

  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());
  EXPECT_EQ(run.server.chatRequests(), asked);
  EXPECT_EQ((*run.h.d->store->InputHashes)[key], whole); // keyed by the whole prompt now

  // A reduced prompt that no longer renders the same is asked again.
  reuse::remember(*run.h.d->store, key, "some other prompt");
  ASSERT_TRUE(EntitySummaryStage(*run.h.d).ok());
  EXPECT_EQ(run.server.chatRequests(), asked + 1);
}

TEST(ContextFit, StoredFiguresAreTakenOnlyWhereNothingBetterIsKnownAndWhenPlausible) {
  struct Row {
    const char* name;
    int64_t known; // set before, as the environment or a probe would
    int64_t storedTokens;
    double storedRate;
    int64_t wantTokens;
    double wantRate;
  };
  const Row rows[] = {
      {"nothing known", 0, 4096, 2.5, 4096, 2.5},
      {"probe wins", 8192, 4096, 2.5, 8192, 2.5},
      {"never learnt", 0, 0, 0, 0, llm::ContextBudget::kBytesPerToken},
      {"implausible", 0, int64_t{1} << 40, 0.01, 0, llm::ContextBudget::kBytesPerToken},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PhaseHarness h({"http://127.0.0.1:1/v1"});
    h.d->context->setContextTokens(row.known);
    h.d->store->ContextTokens = row.storedTokens;
    h.d->store->BytesPerToken = row.storedRate;
    adoptStoredContext(*h.d);
    EXPECT_EQ(h.d->context->contextTokens(), row.wantTokens);
    EXPECT_DOUBLE_EQ(h.d->context->bytesPerToken(), row.wantRate);
  }
}

TEST(ContextFit, RegenerationOfAHugeFunctionFitsTheContext) {
  // Known from the start, the context is never exceeded; unknown, one refusal teaches it.
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "context known" : "context learnt");
    ContextRun run({}, known);
    auto e = run.h.addEntity(7, "huge");
    e->Body = "func huge() {\n" + std::string(60 * 1024, 'x') + "\n  return\n}";
    e->RefinedSummary = "earlier summary";

    Status s = RegenKestrumSingle(*run.h.d, 7, 3);
    ASSERT_TRUE(s.ok()) << s.error().message();

    EXPECT_EQ(run.server.refusedForSize(), known ? 0 : 1);
    EXPECT_NE(e->RefinedSummary, "earlier summary");
    ASSERT_FALSE(e->Interactions.empty());
    const std::string prompt = e->Interactions.back().Prompt.str();
    EXPECT_LT(prompt.size(), 30000U);
    EXPECT_NE(prompt.find("return"), std::string::npos);
    EXPECT_NE(prompt.find("shortened to fit the model's context window"), std::string::npos);
  }
}

} // namespace
} // namespace kestrum::pipeline

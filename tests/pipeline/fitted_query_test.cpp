// askWithinContext with models of the test's own: the bounds it sends, what it does after the
// client's refusal of a prompt counted over its limit, that a prompt no smaller than the one
// refused is not sent again, and the figures and rates it keeps from the answers.
#include "pipeline/fitted_query.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <vector>

#include "phase_fixture.h"
#include "support/log_capture.h"

namespace kestrum::pipeline {
namespace {

using phasetest::PhaseHarness;

// A model that refuses, as the client does, a prompt whose count is over its limit; it counts
// one token per `bytesPerToken` bytes of system and user text.
class CountingModel : public llm::ChatModel {
public:
  explicit CountingModel(double bytesPerToken) : bytesPerToken_(bytesPerToken) {}

  Result<llm::QueryResult> ask(const llm::ChatPrompt& p) const override {
    const auto counted =
        alwaysOver_ && p.promptTokenLimit > 0
            ? p.promptTokenLimit + 1
            : static_cast<int64_t>(static_cast<double>(p.system.size() + p.user.size()) /
                                   bytesPerToken_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      asked_.push_back(p);
      users_.emplace_back(p.user);
    }
    if (p.promptTokenLimit > 0 && counted > p.promptTokenLimit) {
      const std::string body =
          fmt::format(R"({{"error":{{"type":"exceed_context_size_error","n_prompt_tokens":{},)"
                      R"("prompt_token_limit":{}}}}})",
                      counted, p.promptTokenLimit);
      return Error::withDetail("prompt exceeds context window: counted over", Error(body))
          .withCode(ErrorCode::kContextExceeded);
    }
    llm::QueryResult r;
    r.Text = "an answer";
    r.CountedTokens = p.promptTokenLimit > 0 ? counted : 0;
    r.AnswerCut = cut_;
    r.Performance = records::PerformanceMetrics{.PromptTPS = 1000,
                                                .NewTPS = 50,
                                                .PromptTokens = 300,
                                                .NewTokens = 100,
                                                .CachedTokens = 200};
    return r;
  }

  std::vector<llm::ChatPrompt> asked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_;
  }
  std::vector<std::string> users() const {
    std::lock_guard<std::mutex> lock(mu_);
    return users_;
  }
  bool cut_ = false;        // every answer stopped at its limit
  bool alwaysOver_ = false; // every prompt counted one token over its limit

private:
  double bytesPerToken_;
  mutable std::mutex mu_;
  mutable std::vector<llm::ChatPrompt> asked_; // the views are not read after the ask
  mutable std::vector<std::string> users_;
};

// A prompt of `budget` bytes (at most `most`; `most` when there is no budget), reduced when
// it is shorter than `most`.
RenderWithin prompts(size_t most) {
  return [most](size_t budget) -> Result<llm::FittedPrompt> {
    const size_t n = budget == 0 ? most : std::min(budget, most);
    return llm::FittedPrompt{std::string(n, 'x'), n < most ? "shortened" : ""};
  };
}

const std::string kSystem(400, 's');

TEST(AskWithinContext, SendsTheAnswersShareAndThePromptsLimit) {
  PhaseHarness h;
  h.d->context->setContextTokens(4096);
  CountingModel model(4);
  auto r = askWithinContext(*h.d, model, "file a.go", kSystem, prompts(1000), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(model.asked().size(), 1u);
  EXPECT_EQ(model.asked()[0].maxAnswerTokens, 1024);
  EXPECT_EQ(model.asked()[0].promptTokenLimit, 4096 - 1024 - 64);

  PhaseHarness unknown; // no context known: no bounds
  CountingModel other(4);
  ASSERT_TRUE(
      askWithinContext(*unknown.d, other, "file a.go", kSystem, prompts(1000), nullptr).ok());
  EXPECT_EQ(other.asked()[0].maxAnswerTokens, 0);
  EXPECT_EQ(other.asked()[0].promptTokenLimit, 0);
}

TEST(AskWithinContext, APromptCountedOverItsLimitIsMadeSmallerAtItsOwnRate) {
  PhaseHarness h;
  h.d->context->setContextTokens(2048); // 1472 tokens for the prompt: 4416 bytes at 3
  CountingModel model(1);               // the text runs at one byte per token
  auto r = askWithinContext(*h.d, model, "entity kTable", kSystem, prompts(20000), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto users = model.users();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].size(), h.d->context->promptBytes(kSystem)); // the estimate's budget
  // The second at the prompt's own rate, a twentieth below: 1472 * 0.95 - 400 bytes.
  EXPECT_EQ(users[1].size(), static_cast<size_t>(1472 * 0.95 - 400));
  EXPECT_EQ(r->prompt.text.size(), users[1].size());
  // The run's estimate is as it was, and the counts taught the code prompts' rate.
  EXPECT_DOUBLE_EQ(h.d->context->bytesPerToken(), llm::ContextBudget::kBytesPerToken);
  EXPECT_NEAR(h.d->context->bytesPerToken(llm::PromptKind::kCode), 0.9, 1e-9);
  EXPECT_DOUBLE_EQ(h.d->context->bytesPerToken(llm::PromptKind::kProse),
                   llm::ContextBudget::kBytesPerToken);
}

TEST(AskWithinContext, APromptThatCannotBeMadeSmallerIsNotSentAgain) {
  PhaseHarness h;
  h.d->context->setContextTokens(1024);
  CountingModel model(1);
  // The render gives the same prompt whatever the budget: its data has nothing left to give.
  RenderWithin same = [](size_t) -> Result<llm::FittedPrompt> {
    return llm::FittedPrompt{std::string(3000, 'x'), "everything left out"};
  };
  std::vector<std::string> sent;
  auto r = askWithinContext(*h.d, model, "project p", kSystem, same,
                            [&](const std::string& p) { sent.push_back(p); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), ErrorCode::kContextExceeded);
  EXPECT_EQ(model.users().size(), 1u);
  EXPECT_EQ(sent.size(), 1u);
}

TEST(AskWithinContext, CountRefusalsEndAfterFourSmallerPrompts) {
  PhaseHarness h;
  h.d->context->setContextTokens(1024);
  CountingModel model(1);
  model.alwaysOver_ = true; // however small, one token too many
  auto r = askWithinContext(*h.d, model, "entity e", kSystem, prompts(20000), nullptr);
  ASSERT_FALSE(r.ok());
  const auto users = model.users();
  ASSERT_EQ(users.size(), 5u);
  for (size_t i = 1; i < users.size(); ++i)
    EXPECT_LT(users[i].size(), users[i - 1].size()) << i;
}

TEST(AskWithinContext, AnswersAddTheirFiguresAndTeachTheirKindsRate) {
  PhaseHarness h;
  h.d->context->setContextTokens(8192);
  CountingModel model(4.5);
  model.cut_ = true;
  kestrum::testing::LogCapture logs;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(askWithinContext(*h.d, model, "folder f", kSystem, prompts(1000), nullptr).ok());
  EXPECT_TRUE(logs.contains("level=WARN msg=\"Answer cut at its token limit; kept as it is\" "
                            "item=\"folder f\" max_tokens=2048 answer_tokens=100"))
      << logs.text();
  {
    Documenter::Lock lock(*h.d);
    const ModelFigures& f = h.d->figures;
    EXPECT_EQ(f.answers, 2);
    EXPECT_EQ(f.promptTokens, 600);
    EXPECT_EQ(f.cachedTokens, 400);
    EXPECT_EQ(f.evaluatedTokens, 200);
    EXPECT_DOUBLE_EQ(f.promptSeconds, 0.2); // 100 evaluated tokens at 1000/s, twice
    EXPECT_EQ(f.newTokens, 200);
    EXPECT_DOUBLE_EQ(f.newSeconds, 4);
  }
  EXPECT_NEAR(h.d->context->bytesPerToken(llm::PromptKind::kProse), 4.5 * 0.9, 0.01);
  EXPECT_DOUBLE_EQ(h.d->context->bytesPerToken(llm::PromptKind::kCode),
                   llm::ContextBudget::kBytesPerToken);
}

TEST(PromptKindOf, EntitiesCarryCodeTheRestSummaries) {
  EXPECT_EQ(promptKindOf("entity Queue.Push"), llm::PromptKind::kCode);
  for (const char* item : {"file a.go", "folder pkg", "project .", "project . (part 1 of 2)"})
    EXPECT_EQ(promptKindOf(item), llm::PromptKind::kProse) << item;
}

} // namespace
} // namespace kestrum::pipeline

#include "llm/context_budget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace kestrum::llm {
namespace {

// The refusal as the client returns it: the fixed message with the server's body attached.
Error refusal(const std::string& body) {
  return Error::withDetail("prompt exceeds context window", Error("status 400: " + body))
      .withCode(ErrorCode::kContextExceeded);
}

const char* kLlamaBody =
    R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context )"
    R"(size (8192 tokens), try increasing it","type":"exceed_context_size_error",)"
    R"("n_prompt_tokens":9000,"n_ctx":8192}})";

struct RefusalRow {
  const char* server;
  std::string body;
  int64_t contextTokens;
  int64_t promptTokens;
};

TEST(ContextBudget, ReadsTheRefusalsOfLlamaCppOpenAIAndVllm) {
  const RefusalRow rows[] = {
      {"llama.cpp", kLlamaBody, 8192, 9000},
      {"OpenAI",
       R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, )"
       R"(your messages resulted in 9100 tokens. Please reduce the length of the messages.",)"
       R"("type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       8192, 9100},
      {"vLLM",
       R"({"object":"error","error":{"message":"This model's maximum context length is 4096 )"
       R"(tokens. However, you requested 5120 tokens (4096 in the messages, 1024 in the )"
       R"(completion). Please reduce the length of the messages or completion.",)"
       R"("type":"BadRequestError","code":400}})",
       4096, 4096},
      {"vLLM, message at the top",
       R"({"object":"error","message":"This model's maximum context length is 2048 tokens. )"
       R"(However, you requested 2500 tokens (2500 in the messages, 0 in the completion). )"
       R"(Please reduce the length of the messages or completion.","type":"BadRequestError",)"
       R"("param":null,"code":400})",
       2048, 2500},
      {"vLLM, newer wording",
       R"({"error":{"message":"This model's maximum context length is 32768 tokens. However, )"
       R"(your request has 40000 input tokens. Please reduce the length of the input )"
       R"(messages.","type":"BadRequestError","code":400}})",
       32768, 40000},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.server);
    const SizeRefusal r = readSizeRefusal(refusal(row.body));
    EXPECT_EQ(r.contextTokens, row.contextTokens);
    EXPECT_EQ(r.promptTokens, row.promptTokens);
    EXPECT_TRUE(isSizeRefusal(refusal(row.body)));
  }
  EXPECT_FALSE(isSizeRefusal(Error("status 500: boom")));
  // The code decides, not the words: a refusal stays one when wrapped, and an error that
  // only quotes the words (a server's message passed on) is none.
  EXPECT_TRUE(isSizeRefusal(Error::wrap("part 1 of 2", refusal("{}"))));
  EXPECT_FALSE(isSizeRefusal(Error("status 404: prompt exceeds context window")));
}

TEST(ContextBudget, RefusalWithoutFiguresReadsAsZero) {
  const SizeRefusal r = readSizeRefusal(refusal(R"({"error":{"message":"context size"}})"));
  EXPECT_EQ(r.contextTokens, 0);
  EXPECT_EQ(r.promptTokens, 0);
  EXPECT_EQ(readSizeRefusal(Error("prompt exceeds context window")).contextTokens, 0);
}

TEST(ContextBudget, AnAbsurdContextGivesALargeButFiniteBudget) {
  ContextBudget b;
  b.setContextTokens(int64_t{1} << 62);
  const size_t bytes = b.promptBytes("system");
  EXPECT_GE(bytes, size_t{1} << 40);
  EXPECT_LE(bytes, size_t{1'000'000'000'000'000});
}

TEST(ContextBudget, UnknownContextMeansNoLimit) {
  ContextBudget b;
  EXPECT_EQ(b.promptBytes("system"), 0U);
}

TEST(ContextBudget, BudgetLeavesRoomForSystemPromptAndAnswer) {
  ContextBudget b;
  b.setContextTokens(8192);
  const size_t plain = b.promptBytes("");
  // 8192 - 2048 reserved - 64 template tokens, at 3 bytes per token.
  EXPECT_EQ(plain, static_cast<size_t>((8192 - 2048 - 64) * 3));
  EXPECT_EQ(b.promptBytes(std::string(3000, 's')), plain - 3000);
  b.setContextTokens(100);
  EXPECT_EQ(b.promptBytes(""), ContextBudget::kMinPromptBytes);
}

TEST(ContextBudget, LearnsContextAndRateFromLlamaCppRefusal) {
  ContextBudget b;
  // 9000 tokens for 18,000 bytes: two bytes per token, below the assumed three.
  b.learn(refusal(kLlamaBody), 18000);
  EXPECT_EQ(b.contextTokens(), 8192);
  EXPECT_DOUBLE_EQ(b.bytesPerToken(), 1.8);
  EXPECT_EQ(b.promptBytes(""), static_cast<size_t>((8192 - 2048 - 64) * 1.8));
  // A refusal implying a higher rate does not raise it.
  b.learn(refusal(kLlamaBody), 90000);
  EXPECT_DOUBLE_EQ(b.bytesPerToken(), 1.8);
}

TEST(ContextBudget, RefusalWithoutFiguresShrinksBelowWhatWasSent) {
  ContextBudget b;
  b.learn(Error("prompt exceeds context window"), 30000);
  EXPECT_EQ(b.contextTokens(), 7500); // 10,000 estimated tokens less a quarter
  EXPECT_LT(b.promptBytes(""), 30000U);
  b.learn(Error("prompt exceeds context window"), 15000);
  EXPECT_EQ(b.contextTokens(), 3750);
}

TEST(ContextBudget, TheAnswersShareIsAQuarterOfTheContextOrTheOneSet) {
  ContextBudget b(0);
  EXPECT_EQ(b.answerTokens(), 0); // context unknown, no share set: no limit is sent
  EXPECT_EQ(b.promptTokenLimit(), 0);
  b.setContextTokens(1024);
  EXPECT_EQ(b.answerTokens(), 256);
  EXPECT_EQ(b.promptTokenLimit(), 1024 - 256 - 64);
  b.setContextTokens(32768);
  EXPECT_EQ(b.answerTokens(), 2048);
  EXPECT_EQ(b.promptTokenLimit(), 32768 - 2048 - 64);
  b.setContextTokens(300); // a context learnt from a refusal without figures may be this small
  EXPECT_EQ(b.answerTokens(), 150);
  EXPECT_EQ(b.promptTokenLimit(), 300 - 150 - 64);

  ContextBudget set(700);
  EXPECT_EQ(set.answerTokens(), 700); // sent even while the context is unknown
  set.setContextTokens(8192);
  EXPECT_EQ(set.answerTokens(), 700);
  EXPECT_EQ(set.promptTokenLimit(), 8192 - 700 - 64);
  EXPECT_EQ(set.promptBytes(""), static_cast<size_t>((8192 - 700 - 64) * 3));
  set.setContextTokens(1024);
  EXPECT_EQ(set.answerTokens(), 512); // at most half the context
}

TEST(ContextBudget, TheAnswersShareFromTheEnvironment) {
  ::setenv("KESTRUM_MAX_ANSWER_TOKENS", "300", 1);
  EXPECT_EQ(maxAnswerTokensFromEnv(), 300);
  ContextBudget b;
  b.setContextTokens(4096);
  EXPECT_EQ(b.answerTokens(), 300);
  for (const char* bad : {"", "0", "-5", "4k", "99999999999999999999"}) {
    ::setenv("KESTRUM_MAX_ANSWER_TOKENS", bad, 1);
    EXPECT_EQ(maxAnswerTokensFromEnv(), 0) << bad;
  }
  ::unsetenv("KESTRUM_MAX_ANSWER_TOKENS");
  EXPECT_EQ(ContextBudget().answerTokens(), 0);
}

TEST(ContextBudget, TheClientsOwnRefusalsTeachNothing) {
  ContextBudget b(0);
  b.setContextTokens(1024);
  // Counted over the limit: the context is as known, and the rate is that one prompt's.
  const char* counted =
      R"({"error":{"message":"over","type":"exceed_context_size_error","n_prompt_tokens":2000,)"
      R"("prompt_token_limit":704}})";
  SizeRefusal r = readSizeRefusal(refusal(counted));
  EXPECT_EQ(r.promptTokens, 2000);
  EXPECT_EQ(r.limitTokens, 704);
  b.learn(refusal(counted), 2500);
  EXPECT_EQ(b.contextTokens(), 1024);
  EXPECT_DOUBLE_EQ(b.bytesPerToken(), ContextBudget::kBytesPerToken);

  // A prompt the server cut: its rate is learnt, and the context taken to be what it read.
  const char* cut =
      R"({"error":{"message":"cut","type":"exceed_context_size_error","n_prompt_tokens":1000,)"
      R"("n_prompt_tokens_read":520}})";
  r = readSizeRefusal(refusal(cut));
  EXPECT_EQ(r.readTokens, 520);
  b.learn(refusal(cut), 2000);
  EXPECT_DOUBLE_EQ(b.bytesPerToken(), 1.8);
  EXPECT_EQ(b.contextTokens(), 520);
}

TEST(ContextBudget, EachKindOfPromptIsEstimatedAtTheRateItsCountsShowed) {
  ContextBudget b(0);
  b.setContextTokens(8192);
  const size_t before = b.promptBytes("");
  EXPECT_EQ(b.promptBytes("", PromptKind::kProse), before); // nothing counted yet
  b.noteCount(PromptKind::kProse, 4500, 1000);              // summaries at 4.5 bytes per token
  EXPECT_NEAR(b.bytesPerToken(PromptKind::kProse), 4.05, 1e-9);
  EXPECT_GT(b.promptBytes("", PromptKind::kProse), before);
  EXPECT_EQ(b.promptBytes("", PromptKind::kCode), before);
  // A new count weighs a quarter: one dense table does not set the rate of all code.
  b.noteCount(PromptKind::kCode, 2500, 1000);
  b.noteCount(PromptKind::kCode, 1200, 1000);
  EXPECT_NEAR(b.bytesPerToken(PromptKind::kCode), (0.75 * 2.5 + 0.25 * 1.2) * 0.9, 1e-9);
  EXPECT_EQ(b.promptBytes(""), before);  // the run's own rate is untouched
  b.noteCount(PromptKind::kCode, 0, 10); // no figures: nothing learnt
  b.noteCount(PromptKind::kCode, 10, 0);
  EXPECT_NEAR(b.bytesPerToken(PromptKind::kCode), (0.75 * 2.5 + 0.25 * 1.2) * 0.9, 1e-9);
}

// With the servers' own size known, a refusal that names none shows that the prompt held more
// tokens than estimated: the rate is lowered, the size stays.
TEST(ContextBudget, RefusalWithoutFiguresKeepsTheServersOwnSizeAndLowersTheRate) {
  ContextBudget b;
  b.setServerContextTokens(8192);
  const size_t before = b.promptBytes("");
  b.learn(Error("prompt exceeds context window"), 24000);
  EXPECT_EQ(b.contextTokens(), 8192);
  EXPECT_DOUBLE_EQ(b.bytesPerToken(), 24000.0 / 8192 * 0.9);
  EXPECT_LT(b.promptBytes(""), before);
  b.learn(Error("prompt exceeds context window"), 12000);
  EXPECT_EQ(b.contextTokens(), 8192);
  EXPECT_DOUBLE_EQ(b.bytesPerToken(), 12000.0 / 8192 * 0.9);
  // A refusal that would mean less than a byte a token is not about the prompt's size.
  b.learn(Error("prompt exceeds context window"), 100);
  EXPECT_DOUBLE_EQ(b.bytesPerToken(), 1.0);
  // A refusal that names the size still sets it.
  b.learn(refusal(kLlamaBody), 18000);
  EXPECT_EQ(b.contextTokens(), 8192);
}

// Only a limit within the servers' own size lets a prompt go out uncounted: a size set from
// elsewhere (a setting, an older run) may be larger than what the servers hold.
TEST(ContextBudget, TheLimitIsTheServersOnlyWithinTheSizeTheyReport) {
  ContextBudget b;
  EXPECT_FALSE(b.limitIsServers()); // unknown
  b.setContextTokens(4096);
  EXPECT_FALSE(b.limitIsServers()); // a setting's
  b.setServerContextTokens(4096);
  EXPECT_TRUE(b.limitIsServers());
  b.setContextTokens(2048); // learnt smaller since
  EXPECT_TRUE(b.limitIsServers());
  b.setContextTokens(8192); // larger than the servers say
  EXPECT_FALSE(b.limitIsServers());
}

TEST(ContextBudget, ContextFromEnvironment) {
  ::setenv("KESTRUM_CONTEXT_TOKENS", "4096", 1);
  EXPECT_EQ(contextTokensFromEnv(), 4096);
  for (const char* bad : {"", "0", "-5", "4k"}) {
    ::setenv("KESTRUM_CONTEXT_TOKENS", bad, 1);
    EXPECT_EQ(contextTokensFromEnv(), 0) << bad;
  }
  ::unsetenv("KESTRUM_CONTEXT_TOKENS");
  EXPECT_EQ(contextTokensFromEnv(), 0);
}

} // namespace
} // namespace kestrum::llm

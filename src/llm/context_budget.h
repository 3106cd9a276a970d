// How much prompt fits into the model's context, and how long its answer may be. The context
// size comes from the server (llama.cpp's /slots), from KESTRUM_CONTEXT_TOKENS, or from a
// refusal: llama.cpp's reply to a prompt that is too long carries "n_ctx" and
// "n_prompt_tokens". A prompt is first made to fit a byte budget, its tokens estimated from
// bytes. Where the server counts tokens (llama.cpp's /tokenize) the client counts each prompt
// before it is sent and checks it against promptTokenLimit (see ChatPrompt): the count, one
// small request, is exact for the text at hand, where no learnt rate can be (a dense table of
// numbers runs at barely one byte per token, prose at four or more: one rate for all would
// starve the prose or let the table overflow). A prompt counted over the limit is made smaller
// at its own rate; the counts also move the estimate of code prompts and of summary prompts,
// each apart (noteCount), so that most prompts fit at the first try. Without counts the rate is
// a conservative constant that a server's refusal can lower.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kestrum::llm {

// What llama.cpp says when it refuses a prompt for its size (0 when a member is missing).
struct SizeRefusal {
  int64_t contextTokens = 0; // "n_ctx"
  int64_t promptTokens = 0;  // "n_prompt_tokens"
  // The client's own refusal of a prompt whose count is over the limit it was given, before
  // sending it ("prompt_token_limit"): the context is as known, the prompt is too dense.
  int64_t limitTokens = 0;
  // The client's refusal of an answer to a prompt the server cut ("n_prompt_tokens_read": the
  // tokens the server read of the promptTokens sent).
  int64_t readTokens = 0;
};

// Whether the error is the client's refusal of a prompt that does not fit the context.
bool isSizeRefusal(const Error& e);

// The figures of llama.cpp's refusal body ({"error":{..., "n_prompt_tokens":N, "n_ctx":N}}),
// or of the wording of OpenAI's API and vLLM ("maximum context length is N tokens", with the
// prompt's tokens where it names them), found in the error or its detail; empty figures when
// the body says nothing of them.
SizeRefusal readSizeRefusal(const Error& e);

// KESTRUM_CONTEXT_TOKENS as a positive number, or 0 when unset or not one.
int64_t contextTokensFromEnv();

// KESTRUM_MAX_ANSWER_TOKENS as a positive number, or 0 when unset or not one.
int64_t maxAnswerTokensFromEnv();

// The kinds of prompt whose bytes per token differ most: those that carry code (an entity's
// body: 1 to 3 bytes per token) and those made of summaries (prose: 4 or more).
enum class PromptKind { kCode, kProse };

// Shared by every task of a run; safe for concurrent use.
class ContextBudget {
public:
  // Bytes per token assumed until a refusal shows fewer: source code and prose run at 3.5 to
  // 4.5 bytes per token in the common tokenizers, so 3 leaves a margin.
  static constexpr double kBytesPerToken = 3.0;
  // Tokens of the chat template around the two messages.
  static constexpr int64_t kTemplateTokens = 64;
  // The smallest prompt budget handed out: a prompt this small is sent whatever the figures
  // say, and a refusal then decides.
  static constexpr size_t kMinPromptBytes = 512;

  // The answer's share is KESTRUM_MAX_ANSWER_TOKENS when set.
  ContextBudget() : answerOverride_(maxAnswerTokensFromEnv()) {}
  // The answer's share is `answerTokens` when above 0, else the default share.
  explicit ContextBudget(int64_t answerTokens)
      : answerOverride_(std::max<int64_t>(0, answerTokens)) {}

  // 0 or less: unknown.
  void setContextTokens(int64_t tokens);
  // The size each slot of the servers has, as they report it: it is taken as the context, and a
  // refusal that names no context size no longer shrinks it (see learn).
  void setServerContextTokens(int64_t tokens);
  // Takes `rate` as the bytes per token when it is lower than the one held.
  void lowerBytesPerToken(double rate);
  int64_t contextTokens() const { return tokens_.load(); }
  double bytesPerToken() const { return bytesPerToken_.load(); }

  // Learns from the server's count of a prompt of `kind` (`bytes` of system and user text in
  // `tokens`): the rate the prompts of that kind are then estimated at follows the counts, a
  // new one weighing a quarter. Not stored: it is learnt again by each run's first prompts.
  void noteCount(PromptKind kind, size_t bytes, int64_t tokens);
  // The bytes per token assumed for prompts of `kind`: a tenth below the rate their counts
  // showed (between 0.5 and 8), or bytesPerToken() while none was counted. An estimate that
  // turns out too high costs a count and a smaller prompt, not a refusal.
  double bytesPerToken(PromptKind kind) const;

  // The default share of the answer: a quarter of the context, between 256 and 2048 tokens,
  // and at most half of it.
  static int64_t answerReserve(int64_t contextTokens);

  // Tokens kept free for the answer and sent as its limit ("max_tokens"): the share set
  // (KESTRUM_MAX_ANSWER_TOKENS), at most half the context, else answerReserve. With the context
  // unknown, the share set, or 0 (no limit sent) when none is.
  int64_t answerTokens() const;

  // The most tokens the system and user texts may take together (the context less the
  // answer's share and the chat template's tokens, at least 1), or 0 while the context is
  // unknown.
  int64_t promptTokenLimit() const;
  // Whether promptTokenLimit() rests on the servers' own size (setServerContextTokens) or on a
  // smaller one learnt since: a prompt within it is within what every server holds.
  bool limitIsServers() const;

  // The most bytes a user prompt sent with `system` may have at bytesPerToken(), or 0 (no
  // limit) while the context size is unknown.
  size_t promptBytes(std::string_view system) const;
  // The same at bytesPerToken(kind).
  size_t promptBytes(std::string_view system, PromptKind kind) const;

  // Learns from a refusal of a prompt of `sentBytes` (system and user text): takes the
  // server's context size and the bytes per token it implies. The client's own refusal of a
  // prompt counted over its limit (SizeRefusal::limitTokens) teaches nothing: the context is as
  // known, and the rate is that one prompt's. A prompt the server cut (SizeRefusal::readTokens)
  // teaches a context of at most what the server read of it. When the refusal names no figure:
  // with the servers' own size known (setServerContextTokens) the prompt held more tokens than
  // that size, so the bytes per token are lowered to what it implies, less a tenth; else the
  // context is taken to be what the prompt was estimated to need less a quarter.
  void learn(const Error& refusal, size_t sentBytes);

private:
  size_t promptBytesAt(std::string_view system, double rate) const;

  const int64_t answerOverride_;
  mutable std::mutex ratesMu_;
  double countedRate_[2] = {0, 0}; // per PromptKind; 0 while none was counted
  std::atomic<int64_t> tokens_{0};
  std::atomic<int64_t> serverTokens_{0};
  std::atomic<double> bytesPerToken_{kBytesPerToken};
};

} // namespace kestrum::llm

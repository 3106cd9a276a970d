// How much prompt fits into the model's context. The context size comes from the server
// (llama.cpp's /slots), from KESTRUM_CONTEXT_TOKENS, or from a refusal: llama.cpp's reply to
// a prompt that is too long carries "n_ctx" and "n_prompt_tokens". Tokens are estimated from
// bytes at a conservative rate that a refusal can lower further; no request is spent on
// counting them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace kestrum::llm {

// What llama.cpp says when it refuses a prompt for its size (0 when a member is missing).
struct SizeRefusal {
  int64_t contextTokens = 0; // "n_ctx"
  int64_t promptTokens = 0;  // "n_prompt_tokens"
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

  // 0 or less: unknown.
  void setContextTokens(int64_t tokens);
  // The size each slot of the servers has, as they report it: it is taken as the context, and a
  // refusal that names no context size no longer shrinks it (see learn).
  void setServerContextTokens(int64_t tokens);
  // Takes `rate` as the bytes per token when it is lower than the one held.
  void lowerBytesPerToken(double rate);
  int64_t contextTokens() const { return tokens_.load(); }
  double bytesPerToken() const { return bytesPerToken_.load(); }

  // Tokens kept free for the answer: a quarter of the context, between 256 and 2048.
  static int64_t answerReserve(int64_t contextTokens);

  // The most bytes a user prompt sent with `system` may have, or 0 (no limit) while the
  // context size is unknown.
  size_t promptBytes(std::string_view system) const;

  // Learns from a refusal of a prompt of `sentBytes` (system and user text): takes the
  // server's context size and the bytes per token it implies. When the refusal names no
  // context size: with the servers' own size known (setServerContextTokens) the prompt held
  // more tokens than that size, so the bytes per token are lowered to what it implies, less a
  // tenth; else the context is taken to be what the prompt was estimated to need less a quarter.
  void learn(const Error& refusal, size_t sentBytes);

private:
  std::atomic<int64_t> tokens_{0};
  std::atomic<int64_t> serverTokens_{0};
  std::atomic<double> bytesPerToken_{kBytesPerToken};
};

} // namespace kestrum::llm

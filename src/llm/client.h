// The chat-completion client: one Client per OpenAI-compatible endpoint. Its ask sends a
// system prompt and a user prompt once and returns the model's answer, its reasoning text and
// speed figures, or the error of that one exchange with a code that says what kind of failure
// it was (see ChatModel); retries and moving to another endpoint are PooledModel's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/chat_model.h"
#include "llm/http_client.h"
#include "records/records.h"

namespace kestrum::llm {

struct Message {
  std::string Role;             // "role"
  std::string Content;          // "content"
  std::string ReasoningContent; // "reasoning_content", left out of the JSON when empty
  friend bool operator==(const Message&, const Message&) = default;
};

struct ChatRequest {
  std::string Model;             // "model"
  std::vector<Message> Messages; // "messages"
  int64_t MaxTokens = 0;         // "max_tokens", left out of the JSON when 0
};

struct Choice {
  llm::Message Message;     // "message"
  std::string FinishReason; // "finish_reason": "length" when the answer hit max_tokens
};

struct Usage {
  int64_t PromptTokens = 0;     // "prompt_tokens": the whole prompt, cached tokens included
  int64_t CompletionTokens = 0; // "completion_tokens"
  int64_t CachedTokens = 0;     // "prompt_tokens_details": {"cached_tokens"}
};

// The llama.cpp speed figures of one exchange.
struct Timings {
  int64_t CacheN = 0;     // "cache_n": prompt tokens taken from the cache, not evaluated
  int64_t PromptN = 0;    // "prompt_n": prompt tokens evaluated
  double PromptMS = 0;    // "prompt_ms"
  int64_t PredictedN = 0; // "predicted_n"
  double PredictedMS = 0; // "predicted_ms"
};

struct ChatResponse {
  std::vector<Choice> Choices;         // "choices"
  llm::Usage Usage;                    // "usage"
  std::optional<llm::Timings> Timings; // "timings"; absent when the reply has no such member
};

// The model name sent when none is chosen.
inline constexpr const char* kDefaultModelName = "default";

// The model name of a run: `chosen` when not empty, else KESTRUM_MODEL_NAME when set and not
// empty, else kDefaultModelName. The command lines read it once.
std::string settleModelName(const std::string& chosen);

// One endpoint. Read-only after construction and safe to share between threads: any number
// of asks may run at once on the same Client; they share its HTTP connections.
class Client : public ChatModel {
public:
  // timeoutSeconds bounds each whole exchange (connect, send, headers and body); 0 or less
  // means no limit. The transport ignores proxy settings of the environment.
  Client(std::string baseURL, std::string apiKey, int64_t timeoutSeconds);
  // With an HTTP client of the caller's.
  Client(std::string baseURL, std::string apiKey, std::shared_ptr<HttpClient> httpClient);

  // Base URL of the API (its /v1/ level); trailing "/" characters are tolerated.
  std::string BaseURL;
  // Bearer key; empty means that no Authorization header is sent.
  std::string APIKey;
  // Shared by every request to this endpoint; carries the time limit of one exchange.
  std::shared_ptr<HttpClient> HTTPClient;
  // The "model" of every request; set before the first ask.
  std::string Model = kDefaultModelName;

  // Exactly one chat exchange, preceded by one POST /tokenize when the prompt has a token
  // limit it may be over and the endpoint counts tokens (see ChatPrompt). A failure to get any
  // reply is kUnreachable (the HTTP client's error as it is); a refusal for size is "prompt exceeds
  // context window" (kContextExceeded) with the server's body attached, or with a body of the
  // same form (see readSizeRefusal) when the count is over the limit or the reply shows that
  // the server cut the prompt; 401 and 403 are kAuthentication, 429 and 5xx kUnavailable.
  Result<QueryResult> ask(const ChatPrompt& prompt) const override;

  // The tokens of `text` as the server's tokenizer counts them (llama.cpp's POST /tokenize
  // at the server's root, beside /v1), or 0 when they cannot be counted. An endpoint that has
  // no /tokenize (any status of 400, 404, 405, 422 or 501, or a reply without "tokens") is
  // not asked again; one that was busy is asked again next time. No reply at all is the
  // exchange's error (kUnreachable), with which ask then ends.
  Result<int64_t> countTokens(std::string_view text) const;

private:
  // What the endpoint's /tokenize has shown: 0 not yet known, 1 it counts, 2 it has none.
  // Shared by the copies of a Client.
  std::shared_ptr<std::atomic<int>> tokenizer_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace kestrum::llm

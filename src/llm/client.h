// The chat-completion client: one Client per OpenAI-compatible endpoint. Query sends a system
// prompt and a user prompt and returns the model's answer, its reasoning text and speed
// figures. Query retries network failures, rate limiting and server errors itself and
// recognises a prompt that does not fit the model's context. A client in an EndpointPool
// moves a request that its endpoint cannot connect for to another endpoint of the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "llm/endpoint_pool.h"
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
};

struct Choice {
  llm::Message Message; // "message"
};

struct Usage {
  int64_t PromptTokens = 0;     // "prompt_tokens"
  int64_t CompletionTokens = 0; // "completion_tokens"
};

// The llama.cpp speed figures of one exchange.
struct Timings {
  int64_t PromptN = 0;    // "prompt_n"
  double PromptMS = 0;    // "prompt_ms"
  int64_t PredictedN = 0; // "predicted_n"
  double PredictedMS = 0; // "predicted_ms"
};

struct ChatResponse {
  std::vector<Choice> Choices;         // "choices"
  llm::Usage Usage;                    // "usage"
  std::optional<llm::Timings> Timings; // "timings"; absent when the reply has no such member
};

struct QueryResult {
  std::string Text;        // "content" of the first choice's message
  std::string Reasoning;   // "reasoning_content" of the first choice's message
  std::string RequestJSON; // the exact request body that was sent
  std::optional<records::PerformanceMetrics> Performance; // always set on success
};

// Pauses the calling thread between attempts; tests replace it to record the pauses.
using SleepFunction = std::function<void(std::chrono::milliseconds)>;

// One endpoint. Read-only after construction and safe to share between threads: any number
// of Query calls may run at once on the same Client; they share its HTTP connections.
class Client {
public:
  // timeoutSeconds bounds each whole exchange (connect, send, headers and body); 0 or less
  // means no limit. The transport ignores proxy settings of the environment.
  Client(std::string baseURL, std::string apiKey, int64_t timeoutSeconds);
  // With an HTTP client of the caller's and, when set, a replacement for the pauses.
  Client(std::string baseURL, std::string apiKey, std::shared_ptr<HttpClient> httpClient,
         SleepFunction sleep = {});

  // Base URL of the API (its /v1/ level); trailing "/" characters are tolerated.
  std::string BaseURL;
  // Bearer key; empty means that no Authorization header is sent.
  std::string APIKey;
  // Shared by every request to this endpoint; carries the time limit of one exchange.
  std::shared_ptr<HttpClient> HTTPClient;
  // The run's pool and this endpoint's place in it, set before the first Query (see
  // attachPool); null: requests go to this endpoint only, with no slot limit.
  std::shared_ptr<EndpointPool> Pool;
  size_t PoolIndex = 0;

  // Sends one exchange (with up to 3 attempts). The model name is read from
  // KESTRUM_MODEL_NAME on every call ("default" when unset or empty).
  //
  // In a pool, each attempt holds a slot of the endpoint it goes to for the length of the
  // exchange. A failure to get any reply (a connection-level failure: refused, unreachable,
  // TLS failure, no reply headers within the time limit) counts against that endpoint, and
  // the next attempt goes at once to a free slot of another endpoint in the pool; only when
  // none is left does it pause and try the same endpoint again. Attempts after this
  // endpoint has left the pool go elsewhere from the start; with no endpoint left the call
  // fails at once with an error starting with kNoEndpointLeft. HTTP error replies are
  // retried on the same endpoint after the usual pauses.
  Result<QueryResult> Query(std::string_view userPrompt, std::string_view systemPrompt) const;

private:
  SleepFunction sleep_;
};

// Makes one pool of clients (in order, one slot each until EndpointPool::setSlots) and sets
// each client's Pool and PoolIndex. REQUIRES: no Query of these clients running.
std::shared_ptr<EndpointPool> attachPool(const std::vector<std::shared_ptr<Client>>& clients);

} // namespace kestrum::llm

// The seam between the pipeline and the language model: a ChatModel takes one prompt and
// gives an answer or an error. One HTTP endpoint (Client), a pool of them with the run's retry
// and failover policy (PooledModel) and the dry run (DryRunModel) are the models of a run;
// tests put models of their own in their place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/records.h"

namespace kestrum::llm {

// One question: the system prompt and the user prompt. The texts must outlive the ask.
struct ChatPrompt {
  std::string_view system;
  std::string_view user;
};

struct QueryResult {
  std::string Text;        // "content" of the first choice's message
  std::string Reasoning;   // "reasoning_content" of the first choice's message
  std::string RequestJSON; // the exact request body that was sent
  std::optional<records::PerformanceMetrics> Performance; // always set on success
};

// Errors a caller tells apart carry an ErrorCode: kContextExceeded (the prompt does not fit),
// kNoEndpointLeft, kAuthentication, kUnreachable (no reply at all), kUnavailable (429 or 5xx),
// kIo (a reply body that could not be read whole) and kCorrupt (a reply that is not a usable
// chat reply).
class ChatModel {
public:
  virtual ~ChatModel() = default;
  // Safe to call from several threads at once.
  virtual Result<QueryResult> ask(const ChatPrompt& prompt) const = 0;
};

} // namespace kestrum::llm

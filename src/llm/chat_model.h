// The seam between the pipeline and the language model: a ChatModel takes one prompt and
// gives an answer or an error. One HTTP endpoint (Client), a pool of them with the run's retry
// and failover policy (PooledModel) and the dry run (DryRunModel) are the models of a run;
// tests put models of their own in their place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/records.h"

namespace kestrum::llm {

// One question: the system prompt and the user prompt, and the bounds the context sets on
// it. The texts must outlive the ask.
struct ChatPrompt {
  std::string_view system;
  std::string_view user;
  // The most tokens the answer may take, sent as "max_tokens"; 0 sends no limit.
  int64_t maxAnswerTokens = 0;
  // The most tokens the system and user texts may take together; 0: no limit. An endpoint
  // that counts tokens (llama.cpp's POST /tokenize) counts the prompt before sending it: a
  // prompt over the limit is refused for its size unsent, and one whose reply shows fewer
  // prompt tokens than were counted (the server cut it to fit its context) is refused for its
  // size too, its answer dropped. Where nothing counts tokens, the prompt goes out unchecked.
  int64_t promptTokenLimit = 0;
  // The limit lies within the context the server itself reports. No tokenizer makes more
  // tokens of a text than it has bytes, bar a few of its own (a start token, a leading space
  // mark): a prompt within the limit byte for byte cannot be over it or cut, and goes out
  // uncounted, saving the exchange a request.
  bool limitIsServers = false;
};

struct QueryResult {
  std::string Text;        // "content" of the first choice's message
  std::string Reasoning;   // "reasoning_content" of the first choice's message
  std::string RequestJSON; // the exact request body that was sent
  std::optional<records::PerformanceMetrics> Performance; // always set on success
  // The answer stopped at maxAnswerTokens (finish_reason "length"); it is kept as it is.
  bool AnswerCut = false;
  // The prompt's tokens (system and user text) as the server counted them before it was
  // sent; 0 when nothing counted them.
  int64_t CountedTokens = 0;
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

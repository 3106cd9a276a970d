/*
 * Asks the given model once, first logging a warning when the user text is very large.
 */
#include "llm/query.h"

#include "base/log.h"

namespace kestrum::llm {

namespace {

// Measured in bytes of prompt.user: 50001 bytes warn, 50000 do not.
constexpr size_t kLargePrompt = 50000;

} // namespace

Result<QueryResult> queryLLM(const ChatModel& model, std::string_view item,
                             const ChatPrompt& prompt) {
  if (prompt.user.size() > kLargePrompt) {
    base::logWarn("Large prompt detected, may exceed context window",
                  {{"item", item}, {"prompt_length", static_cast<int64_t>(prompt.user.size())}});
  }
  return model.ask(prompt);
}

} // namespace kestrum::llm

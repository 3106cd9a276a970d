// The query through which the documentation phases ask the model: a warning for a very large
// prompt, then one ask of the model the phase was given (whose retries, if any, are its own).
#pragma once

#include <string_view>

#include "base/error.h"
#include "llm/chat_model.h"

namespace kestrum::llm {

// Asks `model`; `item` names what the prompt asks about ("entity NAME", "file PATH", ...) in
// the size warning. Safe for concurrent use; keeps no state.
Result<QueryResult> queryLLM(const ChatModel& model, std::string_view item,
                             const ChatPrompt& prompt);

} // namespace kestrum::llm

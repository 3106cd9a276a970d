// The JSON wire form of the chat-completion records.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "llm/client.h"

namespace kestrum::llm {

// {"model":…,"messages":[{"role":…,"content":…},…]} with "reasoning_content" only when not
// empty. Invalid UTF-8 in a text is sent as U+FFFD.
Result<std::string> encodeChatRequest(const ChatRequest& request);

// Decodes a reply body. Members not named by ChatResponse are ignored; absent or null members
// leave their fields zero or empty (a null "timings" leaves it absent). A member of the wrong
// JSON type, a number that does not fit, or text that is not JSON is an error.
Result<ChatResponse> decodeChatResponse(std::string_view body);

} // namespace kestrum::llm

// The JSON wire form of the chat-completion records.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "llm/client.h"

namespace kestrum::llm {

// {"model":…,"messages":[{"role":…,"content":…},…],"max_tokens":N} with "reasoning_content"
// only when not empty and "max_tokens" only when above 0. Invalid UTF-8 in a text is sent as
// U+FFFD.
Result<std::string> encodeChatRequest(const ChatRequest& request);

// Decodes a reply body. Members not named by ChatResponse are ignored; absent or null members
// leave their fields zero or empty (a null "timings" leaves it absent). A member of the wrong
// JSON type, a number that does not fit, or text that is not JSON is an error.
Result<ChatResponse> decodeChatResponse(std::string_view body);

// The body of llama.cpp's POST /tokenize for `text`: {"content":…} (the server adds no BOS
// token and reads special-token text as the chat template's rendering does).
std::string encodeTokenizeRequest(std::string_view text);

// The number of elements of the "tokens" list of a /tokenize reply ({"tokens":[1,2,…]}),
// counted without keeping them; an error when the reply is not JSON or has no such list.
Result<int64_t> decodeTokenCount(std::string_view body);

} // namespace kestrum::llm

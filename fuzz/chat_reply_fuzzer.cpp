// Decodes arbitrary bytes as a chat-completion reply body; when it decodes, the first
// message goes back out in a request, which must always encode.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "llm/chat_json.h"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = llm::decodeChatResponse(fuzz::asText(data, size));
  if (!reply.ok()) return 0;
  if (reply->Choices.empty()) return 0;
  llm::ChatRequest request{"default", {reply->Choices.front().Message}};
  request.Messages.push_back(llm::Message{"user", "again", ""});
  fuzz::require(llm::encodeChatRequest(request).ok());
  return 0;
}

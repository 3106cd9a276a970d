// Decodes arbitrary bytes as a chat-completion reply body; when it decodes, the first
// message goes back out in a request, which must always encode. The same bytes are read as
// a /tokenize reply too.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "llm/chat_json.h"

using namespace kestrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto count = llm::decodeTokenCount(fuzz::asText(data, size)); count.ok())
    fuzz::require(*count >= 0);
  auto reply = llm::decodeChatResponse(fuzz::asText(data, size));
  if (!reply.ok()) return 0;
  if (reply->Choices.empty()) return 0;
  llm::ChatRequest request{"default", {reply->Choices.front().Message}, 0};
  request.Messages.push_back(llm::Message{"user", "again", ""});
  fuzz::require(llm::encodeChatRequest(request).ok());
  return 0;
}

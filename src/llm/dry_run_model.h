// The model of a dry run: every prompt is answered with a fixed text, and no server is
// contacted.
#pragma once

#include <string_view>

#include "llm/chat_model.h"

namespace kestrum::llm {

// The fixed answer of a dry run.
inline constexpr std::string_view kDryRunText = "Dry run response: Prompt validated successfully.";

class DryRunModel : public ChatModel {
public:
  // verbose: each prompt is logged at the debug level with its length.
  explicit DryRunModel(bool verbose) : verbose_(verbose) {}
  Result<QueryResult> ask(const ChatPrompt& prompt) const override;

private:
  bool verbose_;
};

} // namespace kestrum::llm

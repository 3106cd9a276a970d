// The guarded query through which the documentation phases ask the model: a size warning,
// the dry run, retries that also treat a blank answer as a failure, and an immediate stop
// when the prompt does not fit the model's context.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "llm/client.h"

namespace kestrum::llm {

// The two settings of the Documenter that the guarded query reads.
struct QueryOptions {
  bool DryRun = false;  // answer with a fixed text without contacting the server
  bool Verbose = false; // the log level is debug
  std::string Item;     // what the prompt asks about, named in the size warning
};

// The fixed answer of a dry run.
inline constexpr std::string_view kDryRunText = "Dry run response: Prompt validated successfully.";

// Asks client (up to 3 Query calls). A returned result has a Text that is not blank, except
// in a dry run. Safe for concurrent use; keeps no state.
Result<QueryResult> queryLLM(const QueryOptions& options, const Client& client,
                             std::string_view userPrompt, std::string_view systemPrompt);

} // namespace kestrum::llm

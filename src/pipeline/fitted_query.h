// Asking the model with a prompt made to fit its context: the prompt is rendered within the
// byte budget the Documenter's ContextBudget allows, and a refusal for size (the server's, or
// the client's own when the server's count of the prompt's tokens is over the limit) is
// answered by rendering it again, smaller, before the item counts as failed.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "llm/chat_model.h"
#include "llm/prompt_fit.h"
#include "pipeline/documenter.h"
#include "records/records.h"

namespace kestrum::pipeline {

// Renders the prompt within `budget` bytes (0: no limit).
using RenderWithin = std::function<Result<llm::FittedPrompt>(size_t budget)>;
// Called with each prompt just before it is sent (the phases record it as an interaction).
using OnSend = std::function<void(const std::string& prompt)>;

struct FittedAnswer {
  llm::QueryResult reply;
  llm::FittedPrompt prompt; // the prompt that was answered
};

// The user-prompt budget that goes with `system` now (0 while the context is unknown), at the
// run's bytes per token.
size_t promptBudget(const Documenter& d, const std::string& system);
// The same at the bytes per token the server's counts showed for the item's kind of prompt.
size_t promptBudget(const Documenter& d, const std::string& system, llm::PromptKind kind);

// The kind of prompt that asks about `item`: an entity's carries its code ("entity NAME"),
// every other one ("file PATH", "folder PATH", "project ROOT") is made of summaries.
llm::PromptKind promptKindOf(const std::string& item);

// Starts from the context figures an earlier run kept in the store: its context size when
// none is known yet (no KESTRUM_CONTEXT_TOKENS, no report from the servers), and its bytes
// per token when lower. Call once the store is loaded and the known size is set.
void adoptStoredContext(Documenter& d);

// Renders and asks, with the answer's share of the context as its limit ("max_tokens") and
// the prompt's share as the limit the client checks its count against (see ChatPrompt). A
// server's refusal for size is learnt from and the prompt rendered again within the learnt
// budget, and at most three quarters of the refused prompt's size; this happens once, or
// twice when the first prompt went out with no budget known. The client's refusal of a prompt
// counted over its limit is answered by rendering it again at its own bytes per token, up to
// four times. A prompt rendered again that is no smaller than the refused one is not sent:
// the refusal is returned. Any other failure, a failed render and a blank prompt are returned
// as they are. `maxSends` above 0 caps the number of prompts sent (a refusal on the last send
// is returned unlearnt). An answer cut at its limit is kept, with a warning in the log.
// Each answer's figures are added to d.figures. REQUIRES: `mu` not held.
Result<FittedAnswer> askWithinContext(Documenter& d, const llm::ChatModel& model,
                                      const std::string& item, const std::string& system,
                                      const RenderWithin& render, const OnSend& onSend,
                                      int maxSends = 0) KESTRUM_EXCLUDES(d.mutex());

// The warning a record gets when its answer came from a reduced prompt.
records::Warning reductionWarning(const std::string& reduction);

// Appends the reduction warning to `warnings` when the prompt was reduced.
void noteReduction(std::vector<records::Warning>& warnings, const llm::FittedPrompt& prompt);

} // namespace kestrum::pipeline

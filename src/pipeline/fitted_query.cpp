#include "pipeline/fitted_query.h"

#include "base/log.h"
#include "llm/query.h"
#include "pipeline/phase_status.h"

namespace kestrum::pipeline {

size_t promptBudget(const Documenter& d, const std::string& system) {
  return d.context ? d.context->promptBytes(system) : 0;
}

void adoptStoredContext(Documenter& d) {
  if (!d.context || !d.store) return;
  // Figures no model has (a damaged or foreign store) are ignored.
  constexpr int64_t kMostTokens = int64_t{1} << 30;
  constexpr double kFewestBytesPerToken = 0.5;
  const int64_t tokens = d.store->ContextTokens;
  if (d.context->contextTokens() <= 0 && tokens > 0 && tokens <= kMostTokens) {
    d.context->setContextTokens(tokens);
    base::logInfo("Context size taken from the store", {{"context_tokens", tokens}});
  }
  if (d.store->BytesPerToken >= kFewestBytesPerToken) {
    d.context->lowerBytesPerToken(d.store->BytesPerToken);
  }
}

Result<FittedAnswer> askWithinContext(Documenter& d, const llm::ChatModel& model,
                                      const std::string& item, const std::string& system,
                                      const RenderWithin& render, const OnSend& onSend,
                                      int maxSends) {
  size_t budget = promptBudget(d, system);
  const int sends = maxSends > 0 ? maxSends : budget == 0 ? 3 : 2;
  for (int send = 1;; ++send) {
    auto fitted = render(budget);
    if (!fitted.ok()) return fitted.error();
    if (isBlank(fitted->text)) return Error("blank prompt");
    if (onSend) onSend(fitted->text);
    auto reply = llm::queryLLM(model, item, {system, fitted->text});
    if (reply.ok()) return FittedAnswer{std::move(*reply), std::move(*fitted)};
    if (!llm::isSizeRefusal(reply.error()) || send >= sends || !d.context) return reply.error();
    d.context->learn(reply.error(), fitted->text.size() + system.size());
    const size_t tighter = fitted->text.size() * 3 / 4;
    const size_t learnt = promptBudget(d, system);
    budget = learnt == 0 ? tighter : std::min(learnt, tighter);
    base::logWarn("Prompt refused for its size; asking again with a smaller prompt",
                  {{"item", item},
                   {"prompt_length", static_cast<int64_t>(fitted->text.size())},
                   {"budget", static_cast<int64_t>(budget)},
                   {"context_tokens", d.context->contextTokens()}});
  }
}

records::Warning reductionWarning(const std::string& reduction) {
  records::Warning w;
  w.Type = "CONTEXT";
  w.Message = "prompt shortened to fit the model's context window: " + reduction;
  return w;
}

void noteReduction(std::vector<records::Warning>& warnings, const llm::FittedPrompt& prompt) {
  if (!prompt.reduction.empty()) warnings.push_back(reductionWarning(prompt.reduction));
}

} // namespace kestrum::pipeline

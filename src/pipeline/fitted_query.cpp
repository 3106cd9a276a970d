#include "pipeline/fitted_query.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "llm/query.h"
#include "pipeline/phase_status.h"

namespace kestrum::pipeline {

size_t promptBudget(const Documenter& d, const std::string& system) {
  return d.context ? d.context->promptBytes(system) : 0;
}

size_t promptBudget(const Documenter& d, const std::string& system, llm::PromptKind kind) {
  return d.context ? d.context->promptBytes(system, kind) : 0;
}

llm::PromptKind promptKindOf(const std::string& item) {
  return item.rfind("entity ", 0) == 0 ? llm::PromptKind::kCode : llm::PromptKind::kProse;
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

namespace {

// Refusals for size that a prompt may meet before its item counts as failed: the server's
// (each a request that was spent), and the client's own of a prompt whose count was over the
// limit (one /tokenize request each, the chat request unsent).
constexpr int kServerRefusals = 2;
constexpr int kServerRefusalsUnknownContext = 3;
constexpr int kCountRefusals = 4;

// The bounds the context sets on a prompt and its answer (none without a budget).
llm::ChatPrompt boundedPrompt(const Documenter& d, const std::string& system,
                              const std::string& user) {
  llm::ChatPrompt prompt{system, user};
  if (d.context) {
    prompt.maxAnswerTokens = d.context->answerTokens();
    prompt.promptTokenLimit = d.context->promptTokenLimit();
    prompt.limitIsServers = d.context->limitIsServers();
  }
  return prompt;
}

// The budget of the next try after a refusal of a prompt of `sent` bytes. The client's own
// refusal says how many tokens this very prompt has and how many it may have: its own rate of
// bytes per token, a little lower for the shortened text, gives the bytes that fit. A
// server's refusal teaches the run's budget, and the next prompt is at most three quarters
// of this one.
size_t budgetAfterRefusal(Documenter& d, const Error& refusal, const std::string& system,
                          size_t sent, llm::PromptKind kind) {
  const llm::SizeRefusal r = llm::readSizeRefusal(refusal);
  if (r.limitTokens > 0 || r.readTokens > 0) {
    d.context->noteCount(kind, sent + system.size(), r.promptTokens);
  }
  if (r.limitTokens > 0 && r.promptTokens > r.limitTokens) {
    const double total = static_cast<double>(sent + system.size());
    const double rate = total / static_cast<double>(r.promptTokens);
    const double fits = static_cast<double>(r.limitTokens) * rate * 0.95 - double(system.size());
    // Never 0, which means no limit, and always below what was refused.
    return std::clamp<size_t>(fits > 1 ? static_cast<size_t>(fits) : 1, 1, sent > 1 ? sent - 1 : 1);
  }
  d.context->learn(refusal, sent + system.size());
  const size_t tighter = sent * 3 / 4;
  const size_t learnt = promptBudget(d, system, kind);
  return learnt == 0 ? tighter : std::min(learnt, tighter);
}

} // namespace

Result<FittedAnswer> askWithinContext(Documenter& d, const llm::ChatModel& model,
                                      const std::string& item, const std::string& system,
                                      const RenderWithin& render, const OnSend& onSend,
                                      int maxSends) {
  const llm::PromptKind kind = promptKindOf(item);
  size_t budget = promptBudget(d, system, kind);
  const int serverRefusals = budget == 0 ? kServerRefusalsUnknownContext : kServerRefusals;
  int refusedByServer = 0;
  int refusedByCount = 0;
  std::optional<Error> refusal; // the last refusal for size
  size_t refusedBytes = 0;      // and the size of the prompt it refused
  for (int send = 1;; ++send) {
    auto fitted = render(budget);
    if (!fitted.ok()) return fitted.error();
    if (isBlank(fitted->text)) return Error("blank prompt");
    if (refusal && fitted->text.size() >= refusedBytes) {
      // The data has nothing left to give up: the same prompt would be refused again.
      base::logWarn("Prompt refused for its size cannot be made smaller",
                    {{"item", item}, {"prompt_length", static_cast<int64_t>(refusedBytes)}});
      return *refusal;
    }
    if (onSend) onSend(fitted->text);
    auto reply = llm::queryLLM(model, item, boundedPrompt(d, system, fitted->text));
    if (reply.ok()) {
      if (d.context && reply->CountedTokens > 0)
        d.context->noteCount(kind, fitted->text.size() + system.size(), reply->CountedTokens);
      if (!d.DryRun && reply->Performance) {
        Documenter::Lock lock(d);
        d.figures.add(*reply->Performance);
      }
      if (reply->AnswerCut) {
        base::logWarn(
            "Answer cut at its token limit; kept as it is",
            {{"item", item},
             {"max_tokens", d.context ? d.context->answerTokens() : int64_t{0}},
             {"answer_tokens", reply->Performance ? reply->Performance->NewTokens : int64_t{0}}});
      }
      return FittedAnswer{std::move(*reply), std::move(*fitted)};
    }
    if (!llm::isSizeRefusal(reply.error()) || !d.context) return reply.error();
    const bool counted = llm::readSizeRefusal(reply.error()).limitTokens > 0;
    (counted ? refusedByCount : refusedByServer) += 1;
    if ((maxSends > 0 && send >= maxSends) || refusedByServer >= serverRefusals ||
        refusedByCount > kCountRefusals) {
      return reply.error();
    }
    budget = budgetAfterRefusal(d, reply.error(), system, fitted->text.size(), kind);
    refusal = reply.error();
    refusedBytes = fitted->text.size();
    base::logWarn(counted ? "Prompt counted over the context's limit; asking with a smaller prompt"
                          : "Prompt refused for its size; asking again with a smaller prompt",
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

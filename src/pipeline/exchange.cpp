#include "pipeline/exchange.h"

#include <utility>

#include "llm/warnings.h"

namespace kestrum::pipeline {
namespace {

// A reply as the interaction keeps it: its texts go to the spill file before the lock is
// taken, so no task waits on the write.
struct KeptReply {
  records::Text response;
  records::Text reasoning;
  std::optional<records::PerformanceMetrics> performance;
};

KeptReply keep(const Documenter& d, const llm::QueryResult& reply) {
  return {records::Text::spill(reply.Text, d.spill), records::Text::spill(reply.Reasoning, d.spill),
          reply.Performance};
}

// Fills the interaction recorded last with its answer.
void fillLast(std::vector<records::Interaction>& list, KeptReply reply) {
  if (list.empty()) return;
  records::Interaction& last = list.back();
  last.Response = std::move(reply.response);
  last.Reasoning = std::move(reply.reasoning);
  last.Performance = reply.performance;
}

bool keepsInteractions(const Documenter& d, const Exchange& x) {
  return !d.DryRun && x.interactions != nullptr;
}

// The record's interactions and answer are shared with other tasks (a commit encodes them), so
// they are touched only under the lock. The Documenter names the lock for the analysis,
// which cannot see into the records.
void recordPending(const Documenter& d, const Exchange& x, records::Interaction pending)
    KESTRUM_REQUIRES(d.mutex()) {
  appendPending(x.interactions(), std::move(pending));
}

void fillPart(const Documenter& d, const Exchange& x, KeptReply reply) KESTRUM_REQUIRES(d.mutex()) {
  fillLast(x.interactions(), std::move(reply));
}

void writeAnswer(const Documenter& d, const Exchange& x, Answer& answer, KeptReply kept)
    KESTRUM_REQUIRES(d.mutex()) {
  x.store(answer);
  if (x.interactions) fillLast(x.interactions(), std::move(kept));
}

} // namespace

Result<ItemOutcome> exchange(Documenter& d, const Exchange& x, const Ask& ask) {
  auto onSend = [&](const std::string& prompt) {
    if (!keepsInteractions(d, x)) return;
    records::Interaction pending = pendingInteraction(x.stage, prompt);
    pending.Prompt = std::move(pending.Prompt).spilledTo(d.spill);
    Documenter::Lock lock(d);
    recordPending(d, x, std::move(pending));
  };
  auto onPart = [&](const FittedAnswer& part) {
    if (!keepsInteractions(d, x)) return;
    KeptReply kept = keep(d, part.reply);
    Documenter::Lock lock(d);
    fillPart(d, x, std::move(kept));
  };
  auto asked = ask(onSend, onPart);
  if (!asked.ok()) return asked.error();
  if (d.DryRun) return ItemOutcome::kValidated;
  Answer answer{asked->reply, asked->prompt, llm::ParseWarnings(asked->reply.Text)};
  noteReduction(answer.warnings, asked->prompt);
  KeptReply kept = x.interactions ? keep(d, answer.reply) : KeptReply{};
  Documenter::Lock lock(d);
  writeAnswer(d, x, answer, std::move(kept));
  return ItemOutcome::kAnswered;
}

ItemOutcome exchangeItem(Documenter& d, const Exchange& x, const Ask& ask,
                         const base::LogField& subject) {
  auto outcome = exchange(d, x, ask);
  if (outcome.ok()) return *outcome;
  base::logWarn("LLM query failed", {subject, {"err", outcome.error()}});
  return ItemOutcome::kFailed;
}

Ask askFitted(Documenter& d, const llm::ChatModel& model, std::string item, std::string system,
              RenderWithin render) {
  return [&d, &model, item = std::move(item), system = std::move(system),
          render = std::move(render)](const OnSend& onSend, const OnPartAnswer&) {
    return askWithinContext(d, model, item, system, render, onSend);
  };
}

Ask askSections(Documenter& d, const llm::ChatModel& model, std::string item, std::string system,
                std::vector<Section> sections, RenderSections render) {
  return [&d, &model, item = std::move(item), system = std::move(system),
          sections = std::move(sections),
          render = std::move(render)](const OnSend& onSend, const OnPartAnswer& onPart) {
    return askInParts(d, model, item, system, sections, render, onSend, onPart);
  };
}

} // namespace kestrum::pipeline

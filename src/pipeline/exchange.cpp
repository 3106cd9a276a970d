#include "pipeline/exchange.h"

#include <utility>

#include "llm/warnings.h"

namespace kestrum::pipeline {
namespace {

// Fills the interaction recorded last with its answer.
void fillLast(std::vector<records::Interaction>& list, const llm::QueryResult& reply) {
  if (list.empty()) return;
  records::Interaction& last = list.back();
  last.Response = reply.Text;
  last.Reasoning = reply.Reasoning;
  last.Performance = reply.Performance;
}

bool keepsInteractions(const Exchange& x) { return !x.rehearsal && x.interactions != nullptr; }

// The record's interactions and answer are shared with other tasks (a commit encodes them), so
// they are touched only under the lock. The Documenter names the lock for the analysis,
// which cannot see into the records.
void recordPending(const Documenter& d, const Exchange& x, records::Interaction pending)
    KESTRUM_REQUIRES(d.mutex()) {
  appendPending(x.interactions(), std::move(pending));
}

void fillPart(const Documenter& d, const Exchange& x, const llm::QueryResult& reply)
    KESTRUM_REQUIRES(d.mutex()) {
  fillLast(x.interactions(), reply);
}

void writeAnswer(const Documenter& d, const Exchange& x, Answer& answer)
    KESTRUM_REQUIRES(d.mutex()) {
  x.store(answer);
  if (x.interactions) fillLast(x.interactions(), answer.reply);
}

} // namespace

Result<ItemOutcome> exchange(Documenter& d, const Exchange& x, const Ask& ask) {
  auto onSend = [&](const std::string& prompt) {
    if (!keepsInteractions(x)) return;
    records::Interaction pending = pendingInteraction(x.stage, prompt);
    Documenter::Lock lock(d);
    recordPending(d, x, std::move(pending));
  };
  auto onPart = [&](const FittedAnswer& part) {
    if (!keepsInteractions(x)) return;
    Documenter::Lock lock(d);
    fillPart(d, x, part.reply);
  };
  auto asked = ask(onSend, onPart);
  if (!asked.ok()) return asked.error();
  if (x.rehearsal) return ItemOutcome::kValidated;
  Answer answer{asked->reply, asked->prompt, llm::ParseWarnings(asked->reply.Text)};
  noteReduction(answer.warnings, asked->prompt);
  Documenter::Lock lock(d);
  writeAnswer(d, x, answer);
  return ItemOutcome::kAnswered;
}

ItemOutcome exchangeItem(Documenter& d, const Exchange& x, const Ask& ask,
                         const base::LogField& subject) {
  auto outcome = exchange(d, x, ask);
  if (outcome.ok()) return *outcome;
  base::logWarn("LLM query failed", {subject, {"err", outcome.error()}});
  return ItemOutcome::kFailed;
}

Ask askFitted(Documenter& d, const llm::Client& client, std::string item, std::string system,
              RenderWithin render) {
  return [&d, &client, item = std::move(item), system = std::move(system),
          render = std::move(render)](const OnSend& onSend, const OnPartAnswer&) {
    return askWithinContext(d, client, item, system, render, onSend);
  };
}

Ask askSections(Documenter& d, const llm::Client& client, std::string item, std::string system,
                std::vector<Section> sections, RenderSections render) {
  return [&d, &client, item = std::move(item), system = std::move(system),
          sections = std::move(sections),
          render = std::move(render)](const OnSend& onSend, const OnPartAnswer& onPart) {
    return askInParts(d, client, item, system, sections, render, onSend, onPart);
  };
}

} // namespace kestrum::pipeline

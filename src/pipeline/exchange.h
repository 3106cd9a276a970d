// One exchange with the model about one record, as every phase and the regeneration make it:
// each prompt is recorded as a pending interaction of the record just before it is sent, the
// model is asked, and a usable answer is written into the record with the warnings it carries
// and fills in the interaction. Recording and writing happen under the Documenter's lock;
// rendering and asking do not. The phases keep only what they ask and where the answer goes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "llm/chat_model.h"
#include "pipeline/documenter.h"
#include "pipeline/fitted_query.h"
#include "pipeline/phase_status.h"
#include "pipeline/summary_parts.h"
#include "records/records.h"

namespace kestrum::pipeline {

using Interactions = std::vector<records::Interaction>;

// A usable answer on its way into its record.
struct Answer {
  const llm::QueryResult& reply;
  const llm::FittedPrompt& prompt; // the prompt that was answered
  // The warnings the reply states, then the one saying the prompt was shortened (if it was).
  std::vector<records::Warning> warnings;
};

// Sends the question: `onSend` records each prompt just before it goes out, `onPart` fills in
// the answer of each part of a summary made in parts.
using Ask = std::function<Result<FittedAnswer>(const OnSend& onSend, const OnPartAnswer& onPart)>;

struct Exchange {
  // The stage label of the interactions recorded.
  std::string_view stage;
  // The record's interaction list (made on first use where the record may not exist yet).
  // Unset: the record keeps no interactions. Called with the Documenter's lock held, since
  // the records are shared by the tasks.
  std::function<Interactions&()> interactions;
  // Writes the answer into its record. Called with the Documenter's lock held.
  std::function<void(Answer& answer)> store;
};

// Asks and, on a usable answer, writes it (kAnswered). In a dry run (d.DryRun, whose model
// answers every prompt with a fixed text) nothing is recorded or written and an answer is only
// counted (kValidated). A failure is returned as it is and leaves the record as it was, apart from
// the pending interaction.
Result<ItemOutcome> exchange(Documenter& d, const Exchange& x, const Ask& ask);

// exchange() for one item of a phase: a failure is logged as "LLM query failed" with
// `subject` and counts as kFailed.
ItemOutcome exchangeItem(Documenter& d, const Exchange& x, const Ask& ask,
                         const base::LogField& subject);

// One prompt made to fit the context (askWithinContext).
Ask askFitted(Documenter& d, const llm::ChatModel& model, std::string item, std::string system,
              RenderWithin render);

// A summary over sections, made in parts when they do not fit together (askInParts).
Ask askSections(Documenter& d, const llm::ChatModel& model, std::string item, std::string system,
                std::vector<Section> sections, RenderSections render);

} // namespace kestrum::pipeline

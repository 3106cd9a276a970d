#include "pipeline/regenerate.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "llm/client.h"
#include "llm/config.h"
#include "llm/prompt_render.h"
#include "pipeline/exchange.h"
#include "pipeline/phase_status.h"

namespace kestrum::pipeline {
namespace {

struct StageInfo {
  const char* status;
  const char* interactionStage;
};

constexpr StageInfo kStage2{"2nd Kestrumation", "Kestrumation Regen"};
constexpr StageInfo kStage3{"3rd Kestrumation", "Refinement Regen"};

// Stage 2 renders its own template when the prompt set has one, else the plain entity
// summary template (a fresh summary from the entity alone).
std::string stage2Template(const Documenter& d) {
  if (d.cfg && d.cfg->Prompts.count("kestrum_prompt") != 0) {
    return d.cfg->prompt("kestrum_prompt");
  }
  return promptText(d, "entity_summary_prompt");
}

// The entity alone: no callers, callees, similar entities, lint issues or warnings.
llm::EntityPromptData promptData(const records::EntityData& e, std::string earlierSummary) {
  llm::EntityPromptData data;
  data.Context.Target = e;
  data.Context.EntityTypeDisplay = e.EntityType;
  data.Context.KestrumAdvice = earlierSummary;
  data.CurrentSummary = std::move(earlierSummary);
  return data;
}

Result<std::string> renderPrompt(Documenter& d, const records::EntityPtr& e, int64_t stage) {
  records::EntityData copy; // the prompt shows none of the entity's interactions
  {
    Documenter::Lock lock(d);
    copy = contextCopy(*e);
  }
  if (stage == 2) return llm::ExecTemplate(stage2Template(d), promptData(copy, ""));
  return llm::ExecTemplate(promptText(d, "entity_refine_prompt"),
                           promptData(copy, copy.RefinedSummary.value_or("")));
}

// The rendered prompt goes out as it is, to the client directly: regeneration asks even in a
// dry run and keeps no warnings.
Ask askAsIs(const llm::Client& client, const std::string& prompt, const std::string& system) {
  return [&client, &prompt, &system](const OnSend& onSend,
                                     const OnPartAnswer&) -> Result<FittedAnswer> {
    onSend(prompt);
    auto reply = client.Query(prompt, system);
    if (!reply.ok()) return reply.error();
    // A blank (or reasoning-only) answer is no summary: the earlier one stays.
    if (isBlank(reply->Text)) return Error("LLM returned empty response");
    return FittedAnswer{std::move(*reply), llm::FittedPrompt{prompt, ""}};
  };
}

records::EntityPtr findEntity(Documenter& d, int64_t id) {
  Documenter::Lock lock(d);
  if (!d.store || !d.store->Entities) return nullptr;
  auto it = d.store->Entities->find(id);
  return it == d.store->Entities->end() ? nullptr : it->second;
}

} // namespace

Status RegenKestrumSingle(Documenter& d, int64_t id, int64_t stage) {
  records::EntityPtr e = findEntity(d, id);
  if (!e) return Error(fmt::format("entity not found: {}", id));
  if (d.llm.empty() || !d.llm.front()) return Error("no LLM clients configured");
  const llm::Client& client = *d.llm.front();
  const std::string system = promptText(d, "system_prompt");
  if (stage != 2 && stage != 3) return Error(fmt::format("invalid stage: {}", stage));
  // A namespace, file or folder record holds a whole region of code: sent as one entity's
  // body it would be summarised as if it were one function. The phases never send it so.
  if (isFileOrFolder(*e)) {
    return Error(fmt::format("entity {} is a {}: only functions and types are regenerated", id,
                             e->EntityType));
  }
  const StageInfo& info = stage == 2 ? kStage2 : kStage3;

  setStatus(d, info.status);
  auto prompt = renderPrompt(d, e, stage);
  if (!prompt.ok()) return prompt.error();
  Exchange x;
  x.stage = info.interactionStage;
  x.interactions = [&]() -> Interactions& { return e->Interactions; };
  x.store = [&](Answer& a) {
    e->RefinedSummary = a.reply.Text;
    e->Performance = a.reply.Performance;
  };
  auto answered = exchange(d, x, askAsIs(client, *prompt, system));
  if (!answered.ok()) return answered.error();
  if (d.OnEntityUpdate) d.OnEntityUpdate(id);
  setStatus(d, "idle");
  return Status();
}

} // namespace kestrum::pipeline

#include "pipeline/regenerate.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "llm/chat_model.h"
#include "llm/config.h"
#include "llm/prompt_fit.h"
#include "llm/prompt_render.h"
#include "pipeline/exchange.h"
#include "pipeline/fitted_query.h"
#include "pipeline/phase_status.h"

namespace kestrum::pipeline {
namespace {

// The stage names the regenerated exchange is recorded under.
constexpr const char* kStage2 = "Kestrumation Regen";
constexpr const char* kStage3 = "Refinement Regen";

// Stage 2 asks for a fresh summary from the entity alone, with the phase-1 template.
std::string stage2Template(const Documenter& d) { return promptText(d, "entity_summary_prompt"); }

// The entity alone: no callers, callees, similar entities, lint issues or warnings.
llm::EntityPromptData promptData(const records::EntityData& e, std::string earlierSummary) {
  llm::EntityPromptData data;
  data.Context.Target = e;
  data.Context.EntityTypeDisplay = e.EntityType;
  data.Context.KestrumAdvice = earlierSummary;
  data.CurrentSummary = std::move(earlierSummary);
  return data;
}

// The prompt about `e` (a copy without interactions, which no prompt shows) within `budget`
// bytes, reduced as the phases reduce an entity's prompt.
Result<llm::FittedPrompt> renderPrompt(const Documenter& d, const records::EntityData& e,
                                       int64_t stage, size_t budget) {
  if (stage == 2) return llm::FitEntityPrompt(stage2Template(d), promptData(e, ""), budget);
  return llm::FitEntityPrompt(promptText(d, "entity_refine_prompt"),
                              promptData(e, e.RefinedSummary.value_or("")), budget);
}

// Made to fit the context as the phases' prompts are, a refusal for size learnt from and
// retried tighter. Regeneration keeps no warnings, and fails a blank (or reasoning-only)
// answer, which is no summary: the earlier one stays.
Ask askRegeneration(Documenter& d, const llm::ChatModel& model, std::string item,
                    std::string system, RenderWithin render) {
  return [&d, &model, item = std::move(item), system = std::move(system),
          render = std::move(render)](const OnSend& onSend,
                                      const OnPartAnswer&) -> Result<FittedAnswer> {
    auto answer = askWithinContext(d, model, item, system, render, onSend);
    if (!answer.ok()) return answer.error();
    if (isBlank(answer->reply.Text)) return Error("LLM returned empty response");
    return answer;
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
  if (d.models.empty() || !d.models.front()) return Error("no LLM clients configured");
  const llm::ChatModel& model = modelFor(d, 0);
  const std::string system = promptText(d, "system_prompt");
  if (stage != 2 && stage != 3) return Error(fmt::format("invalid stage: {}", stage));
  // A namespace, file or folder record holds a whole region of code: sent as one entity's
  // body it would be summarised as if it were one function. The phases never send it so.
  if (isFileOrFolder(*e)) {
    return Error(fmt::format("entity {} is a {}: only functions and types are regenerated", id,
                             e->EntityType));
  }
  records::EntityData copy;
  {
    Documenter::Lock lock(d);
    copy = contextCopy(*e);
  }
  Exchange x;
  x.stage = stage == 2 ? kStage2 : kStage3;
  x.interactions = [&]() -> Interactions& { return e->Interactions; };
  x.store = [&](Answer& a) {
    e->RefinedSummary = a.reply.Text;
    e->Performance = a.reply.Performance;
  };
  auto render = [&](size_t budget) { return renderPrompt(d, copy, stage, budget); };
  auto answered = exchange(d, x, askRegeneration(d, model, "entity " + copy.Name, system, render));
  if (!answered.ok()) return answered.error();
  if (d.OnEntityUpdate) d.OnEntityUpdate(id);
  return Status();
}

} // namespace kestrum::pipeline

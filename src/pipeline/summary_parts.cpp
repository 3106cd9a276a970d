#include "pipeline/summary_parts.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/task_runner.h"

namespace kestrum::pipeline {
namespace {

using Groups = std::vector<std::pair<size_t, size_t>>;

// The shortest a section's text is cut to so that parts hold two or more: a few sentences.
constexpr size_t kShortestSection = 200;

std::vector<Section> slice(const std::vector<Section>& all, size_t first, size_t last) {
  return {all.begin() + static_cast<std::ptrdiff_t>(first),
          all.begin() + static_cast<std::ptrdiff_t>(last)};
}

std::string partNote(size_t index, size_t count, size_t first, size_t last, size_t total) {
  return fmt::format("part {} of {}: summaries {} to {} of {}; the parts are combined later",
                     index + 1, count, first + 1, last, total);
}

// The sections with each text cut to `cap` bytes.
std::vector<Section> capped(std::vector<Section> sections, size_t cap) {
  for (auto& s : sections)
    s.text = llm::shortened(s.text, cap);
  return sections;
}

// The consecutive groups of sections whose prompt, with each text cut to `cap` bytes, fits
// `room`.
Groups groupsWithin(const std::vector<Section>& sections, const RenderSections& render, size_t room,
                    size_t cap) {
  return llm::groupsThatFit(sections.size(), [&](size_t first, size_t last) {
    auto p = render(capped(slice(sections, first, last), cap), true, {}, 0);
    return p.ok() && p->text.size() <= room;
  });
}

// The groups the sections fall into, or none when they fit together (or nothing is gained
// by splitting them). Sections that do not fit two to a part whole (long answers in a small
// context) are grouped as if cut to kShortestSection bytes each: a part's prompt then
// shortens them evenly as far as it must, and each level still leaves fewer of them.
Groups groupsOf(const std::vector<Section>& sections, const RenderSections& render, size_t budget) {
  if (budget == 0 || sections.size() < 2) return {};
  auto whole = render(sections, false, {}, 0);
  if (whole.ok() && whole->text.size() <= budget) return {};
  // A group's note is not known before the grouping; the room it takes is left free.
  const size_t room = budget > 1200 ? budget - 200 : budget * 5 / 6;
  size_t longest = 0;
  for (const auto& s : sections)
    longest = std::max(longest, s.text.size());
  Groups groups = groupsWithin(sections, render, room, longest);
  if (groups.size() == sections.size() && longest > kShortestSection)
    groups = groupsWithin(sections, render, room, kShortestSection);
  // Groups of one section each would come back as many answers: shortening does better.
  if (groups.size() < 2 || groups.size() == sections.size()) return {};
  return groups;
}

Result<llm::FittedPrompt> renderPart(const std::vector<Section>& sections, const Groups& groups,
                                     size_t i, const RenderSections& render, size_t budget) {
  const auto [first, last] = groups[i];
  return render(slice(sections, first, last), true,
                {partNote(i, groups.size(), first, last, sections.size())}, budget);
}

// What one part's ask sent and got, recorded once every part of its level is back.
struct PartExchange {
  std::vector<std::string> sent; // each prompt sent, in order
  std::optional<Result<FittedAnswer>> asked;
};

// The parts of one level, asked side by side with as many requests at once as the run makes
// (they wait for the endpoint's slots like any other request). Their prompts and answers are
// handed to onSend and onPart in part order once all are back, so the record reads as if they
// had been asked one after another; a failed part fails the level, and the parts after it
// are not recorded.
Result<std::vector<Section>> askParts(Documenter& d, const llm::ChatModel& model,
                                      const std::string& item, const std::string& system,
                                      const std::vector<Section>& sections, const Groups& groups,
                                      const RenderSections& render, const OnSend& onSend,
                                      const OnPartAnswer& onPart) {
  std::vector<PartExchange> parts(groups.size());
  const auto threads = static_cast<size_t>(std::max<int64_t>(1, d.parallel));
  base::runTasks(groups.size(), threads, [&](size_t i) {
    PartExchange& part = parts[i];
    part.asked = askWithinContext(
        d, model, fmt::format("{} (part {} of {})", item, i + 1, groups.size()), system,
        [&](size_t budget) { return renderPart(sections, groups, i, render, budget); },
        [&part](const std::string& prompt) { part.sent.push_back(prompt); });
  });
  std::vector<Section> answers;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (onSend) {
      for (const std::string& prompt : parts[i].sent)
        onSend(prompt);
    }
    const Result<FittedAnswer>& asked = *parts[i].asked;
    if (!asked.ok()) return asked.error();
    if (onPart) onPart(*asked);
    Section s;
    s.label = fmt::format("part {} of {}", i + 1, groups.size());
    s.text = asked->reply.Text;
    answers.push_back(std::move(s));
  }
  return answers;
}

} // namespace

Result<std::string> partsInput(const std::vector<Section>& sections, const RenderSections& render,
                               size_t budget) {
  const Groups groups = groupsOf(sections, render, budget);
  if (groups.empty()) {
    auto whole = render(sections, false, {}, budget);
    if (!whole.ok()) return whole.error();
    return whole->text;
  }
  std::string input;
  for (size_t i = 0; i < groups.size(); ++i) {
    auto part = renderPart(sections, groups, i, render, budget);
    if (!part.ok()) return part.error();
    input += part->text;
    input += '\0';
  }
  return input;
}

Result<FittedAnswer> askInParts(Documenter& d, const llm::ChatModel& model, const std::string& item,
                                const std::string& system, std::vector<Section> sections,
                                const RenderSections& render, const OnSend& onSend,
                                const OnPartAnswer& onPart) {
  const llm::PromptKind kind = promptKindOf(item);
  if (promptBudget(d, system, kind) == 0 && d.context) {
    // The context is unknown: the whole goes out once, and a refusal for size teaches the
    // budget the parts are then cut to.
    size_t sent = 0;
    auto whole = askWithinContext(
        d, model, item, system, [&](size_t budget) { return render(sections, false, {}, budget); },
        [&](const std::string& prompt) {
          sent = prompt.size();
          if (onSend) onSend(prompt);
        },
        1);
    if (whole.ok() || !llm::isSizeRefusal(whole.error())) return whole;
    d.context->learn(whole.error(), sent + system.size());
    base::logWarn("Prompt refused for its size; summarising in parts",
                  {{"item", item}, {"context_tokens", d.context->contextTokens()}});
  }
  std::vector<std::string> notes;
  const size_t total = sections.size();
  for (int level = 1;; ++level) {
    const Groups groups = groupsOf(sections, render, promptBudget(d, system, kind));
    if (groups.empty()) break;
    base::logInfo("Summarising in parts to fit the context",
                  {{"item", item},
                   {"level", level},
                   {"sections", static_cast<int64_t>(sections.size())},
                   {"parts", static_cast<int64_t>(groups.size())}});
    auto answers = askParts(d, model, item, system, sections, groups, render, onSend, onPart);
    if (!answers.ok()) return answers.error();
    notes = {fmt::format("the {} summaries were summarised in {} parts first, and their "
                         "summaries are listed in their place as \"part N of M\"",
                         total, answers->size())};
    sections = std::move(*answers);
  }
  return askWithinContext(
      d, model, item, system, [&](size_t budget) { return render(sections, false, notes, budget); },
      onSend);
}

} // namespace kestrum::pipeline

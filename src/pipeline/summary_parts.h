// Summaries made in parts (map-reduce) when a folder's file summaries or the project's folder
// and file summaries do not fit the model's context together: the sections are split into
// consecutive groups that fit (their texts shortened evenly where even two do not fit whole,
// down to a few sentences each), each group is summarised with the same template, and the
// part summaries take the sections' place, level after level, until one prompt holds them all
// (shortened evenly if it must).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "llm/chat_model.h"
#include "llm/prompt_fit.h"
#include "pipeline/documenter.h"
#include "pipeline/fitted_query.h"

namespace kestrum::pipeline {

// One summary of the list: a folder's file, or the project's folder or file.
struct Section {
  std::string label; // the file name, folder path or "part N of M"
  std::string text;
  bool file = false; // the project lists files apart from folders
  double coverage = 0;
};

// Renders the prompt over `sections` within `budget` (0: no limit), saying in its note what
// `notes` say. `part` is true for a group's prompt (the project then leaves out what it
// repeats only once, at the end).
using RenderSections =
    std::function<Result<llm::FittedPrompt>(const std::vector<Section>& sections, bool part,
                                            const std::vector<std::string>& notes, size_t budget)>;

// What a summary in parts is made from, without asking: the whole prompt when the sections fit
// together (or the budget is unknown), else the prompts of the first level's groups joined.
// Reuse keys on it, as the later levels' prompts hold answers.
Result<std::string> partsInput(const std::vector<Section>& sections, const RenderSections& render,
                               size_t budget);

// Called after each group's answer with the group's prompt and answer.
using OnPartAnswer = std::function<void(const FittedAnswer& answer)>;

// Asks for the summary of all sections, in parts when they do not fit together. The answer's
// prompt carries the note of the final level. A failed part fails the whole.
Result<FittedAnswer> askInParts(Documenter& d, const llm::ChatModel& model, const std::string& item,
                                const std::string& system, std::vector<Section> sections,
                                const RenderSections& render, const OnSend& onSend,
                                const OnPartAnswer& onPart);

} // namespace kestrum::pipeline

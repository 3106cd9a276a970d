// Making a rendered prompt fit a byte budget by meaning rather than by cutting its tail: an
// over-long body keeps its start and end around a marked gap, the least related context goes
// first, summaries are shortened evenly, and a reduced prompt ends with a note that says what
// was left out. The templates stay as they are; only the data they are given shrinks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "llm/prompt_data.h"

namespace kestrum::llm {

// A rendered prompt and what was left out to make it fit (empty when nothing was).
struct FittedPrompt {
  std::string text;
  std::string reduction;
};

// The prompt followed by a line saying that it was shortened and how.
std::string withReductionNote(std::string prompt, std::string_view reduction);

// The text when it has at most `keep` bytes; else its first and last lines (about two thirds
// of `keep` from the start, one third from the end) around a line naming what was left out.
std::string keepHeadAndTail(std::string_view text, size_t keep);

// The first `keep` bytes of the text (at a character boundary) followed by " [...]" when it
// is longer.
std::string shortened(std::string_view text, size_t keep);

// A budget of 0 means no limit: the prompt is rendered as it is. Otherwise the result has at
// most `budget` bytes unless even the smallest form is larger (then that form is returned).
// Entity prompts (summary and refinement): similar entities go first, then the callers and
// callees furthest from the entity (other files before its own, far lines before near ones)
// down to the eight nearest, then neighbour summaries are shortened evenly, then the body
// loses its middle, then the earlier summary, lint findings and the remaining neighbours.
Result<FittedPrompt> FitEntityPrompt(std::string_view tmpl, EntityPromptData data, size_t budget);
// File prompts: every entity's summary is shortened to the same length, then the ambient text
// loses its middle, then lint findings and finally trailing entities are left out.
Result<FittedPrompt> FitFilePrompt(std::string_view tmpl, FilePromptData data, size_t budget);
// Folder prompts: every file's summary is shortened to the same length, then trailing files
// are left out (one stays). `notes` say what was reduced before (the prompt then carries the
// note even when it fits).
Result<FittedPrompt> FitFolderPrompt(std::string_view tmpl, FolderPromptData data, size_t budget,
                                     std::vector<std::string> notes = {});
// Project prompts: folder, file and root-file summaries are shortened to the same length,
// down to a few sentences each; then the redundancy, dependency and warning texts lose their
// middle, trailing root-file entities are left out, the three texts go, and the summaries are
// shortened further; finally trailing file summaries and then folder summaries are left out
// (one stays).
Result<FittedPrompt> FitProjectPrompt(std::string_view tmpl, ProjectPromptData data, size_t budget,
                                      std::vector<std::string> notes = {});

// Consecutive groups [first, last) of items 0..n-1, each as large as `fits(first, last)`
// allows; a group holds at least one item. `fits` must hold for every single item that is to
// be reported as fitting and be monotone (a group that fits fits without its last item).
std::vector<std::pair<size_t, size_t>>
groupsThatFit(size_t n, const std::function<bool(size_t, size_t)>& fits);

} // namespace kestrum::llm

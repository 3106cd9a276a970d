// The stand-in's answers: a short, deterministic and readable text made from the prompt, so
// that a documentation run against the stand-in produces pages that read sensibly.
#pragma once

#include <string>
#include <string_view>

namespace kestrum::standin {

// Recognises the entity, refinement, file, folder and project requests by their opening
// line and quotes what they name (entity, callers and callees, entities of a file, files of
// a folder, metrics); any other prompt gets a generic answer quoting its first line.
std::string answerFor(std::string_view userPrompt);

} // namespace kestrum::standin

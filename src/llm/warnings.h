// Reading typed warnings out of a model reply: lines of the form
// "WARNING: <type>: <message>".
#pragma once

#include <string_view>
#include <vector>

#include "records/records.h"

namespace kestrum::llm {

// The warnings of the reply's warning lines, in line order. A warning line starts with
// exactly "WARNING:"; one without a second ":" is dropped. Type and Message are trimmed of
// blanks, tabs and carriage returns; Confidence stays empty and Line 0.
std::vector<records::Warning> ParseWarnings(std::string_view reply);

} // namespace kestrum::llm

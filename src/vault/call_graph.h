// The Mermaid picture of the calls of one file, drawn by Obsidian on the file page.
#pragma once

#include <string>

#include "vault/vault_plan.h"

namespace kestrum::vault {

// At most this many entity nodes; the rest are counted in one summary node.
inline constexpr size_t kMaxGraphNodes = 40;

// A fenced "mermaid" block with a left-to-right flowchart: a node per entity of `file` (line
// order), a node per entity of another file that one of them calls directly, and an arrow per
// call between them. Nodes beyond kMaxGraphNodes are left out and counted in a last node.
std::string callGraph(const FilePlan& file, const VaultPlan& plan);

// `text` as the content of a quoted Mermaid label: the characters Mermaid or Markdown would
// read as markup become "#NUMBER;" entity codes, line breaks become spaces.
std::string mermaidText(std::string_view text);

} // namespace kestrum::vault

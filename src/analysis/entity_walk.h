// The single walk over one file's syntax tree that creates the entity records and collects
// the file's ambient text.
#pragma once

#include <tree_sitter/api.h>

#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace kestrum::analysis {

struct WalkResult {
  // In creation (pre-order) order. Set: Name, EntityType, Signature, Metadata start/end
  // lines and bytes, Language, Callees, TypeRefs; the rest is left to the caller.
  std::vector<records::EntityData> entities;
  std::string ambient; // each ambient node's text followed by "\n"
};

// Walks `root` (a tree parsed from `names` in `lang`), visiting depths 0..depthLimit.
// Ambient text is read from `content`, names and signatures from `names`: the same text,
// or the same text with preprocessor noise masked (same length, same offsets).
// Every node deeper than the limit is logged once and skipped with its subtree.
// REQUIRES: lang is "c", "cpp" or "go"; depthLimit >= 1; names.size() == content.size().
WalkResult walkTree(std::string_view content, std::string_view names, std::string_view lang,
                    TSNode root, int depthLimit);

} // namespace kestrum::analysis

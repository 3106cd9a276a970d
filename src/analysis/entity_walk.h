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
  // lines and bytes, Callees, TypeRefs; the rest is left to the caller.
  std::vector<records::EntityData> entities;
  std::string ambient; // each ambient node's text followed by "\n"
};

// How the shared walk below reads one of the languages it serves (C, C++ and Go); all three
// grammars name their nodes alike (syntax_kinds.h).
struct WalkRules {
  // C and C++: a function inside a function is a macro call with a block, and a node whose
  // name is no usable name comes from a parse error; neither is an entity.
  bool cFamily = false;
  // C++: entities are named with the scopes around them ("a::B::f").
  bool scopedNames = false;
  // The package name one import node brings into the file ("yaml" for
  // "gopkg.in/yaml.v3"), or empty; null where imports name nothing callable.
  std::string (*importName)(std::string_view content, TSNode importNode) = nullptr;
  // The receiver variable of a method declaration node ("b" in func (b *Writer) Flush()),
  // or empty; null where methods have none.
  std::string (*receiverVariable)(std::string_view names, TSNode method) = nullptr;
};

struct Language;
struct WalkInput;

// Walks `in.root` (a tree parsed from `in.names`), visiting depths 0..in.depthLimit.
// Ambient text is read from `in.content`, names and signatures from `in.names`: the same
// text, or the same text with preprocessor noise masked (same length, same offsets).
// Every node deeper than the limit is logged once and skipped with its subtree.
// REQUIRES: lang.walkRules is set; in.depthLimit >= 1; names.size() == content.size().
WalkResult walkTree(const Language& lang, const WalkInput& in);

} // namespace kestrum::analysis

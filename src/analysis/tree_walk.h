// The one pre-order walk over a tree-sitter subtree: a cursor and a loop, no recursion, so a
// deeply nested tree cannot exhaust the native stack.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>

namespace kestrum::analysis {

enum class WalkStep : uint8_t {
  kDescend, // visit the node's children next
  kSkip,    // pass over the node's children
  kStop,    // end the walk
};

// Calls `visit(cursor, depth)` for `root` (depth 0) and every node below it in pre-order.
// `visit` may move the cursor (to read a node's children) but must leave it on the node it
// was given.
template <typename Visit> void walkPreorder(TSNode root, Visit&& visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  uint32_t depth = 0;
  for (;;) {
    const WalkStep step = visit(cursor, depth);
    if (step == WalkStep::kStop) {
      break;
    }
    if (step == WalkStep::kDescend && ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    bool moved = false;
    while (depth > 0) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
    if (!moved) {
      break;
    }
  }
  ts_tree_cursor_delete(&cursor);
}

} // namespace kestrum::analysis

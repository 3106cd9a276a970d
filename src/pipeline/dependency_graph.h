// Links callers to callees by name and orders entities callees-first.
#pragma once

#include <string_view>
#include <vector>

#include "store/records.h"

namespace kestrum::pipeline {

// The short name of an entity name or callee text: the part after the last "." or ":", with
// one trailing "()" removed ("pkg.Func" -> "Func", "ns::C::run" -> "run", "Render()" ->
// "Render"). The result views into `name`.
std::string_view shortName(std::string_view name);

// Rewrites every entity's Callees so that a call naming a project entity carries that
// entity's exact Name (exact name first, then the short name within the caller's own file,
// then the first entity in list order with that short name), and rebuilds every Callers list
// from the rewritten callees (one entry per call, so repeats and self-calls stay).
// Changes the entities in place; cannot fail.
// REQUIRES: no null entries; no other task touches the entities during the call.
void ResolveDependencies(const std::vector<store::EntityPtr>& entities);

// A new list holding each input entity once, every entity after the input entities it calls
// (exact Name match, the first such entity in input order). Entities on a call cycle, or
// calling into one, come last in input order, and one warning is logged. The input list and
// the entities are not changed.
// REQUIRES: no null entries.
std::vector<store::EntityPtr> TopologicalSort(const std::vector<store::EntityPtr>& entities);

} // namespace kestrum::pipeline

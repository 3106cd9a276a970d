// Links callers to callees by name and orders entities callees-first.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"

namespace kestrum::pipeline {

// The short name of an entity name or callee text: the part after the last "." or ":", with
// one trailing "()" removed ("pkg.Func" -> "Func", "ns::C::run" -> "run", "Render()" ->
// "Render"). The result views into `name`.
std::string_view shortName(std::string_view name);

// Rewrites every entity's Callees so that a call naming a project function carries that
// entity's exact Name (the nearest one, see CallResolver; a call whose target is in doubt or
// outside the project keeps its text), each callee once in first-call order, and rebuilds
// every Callers list from the rewritten callees (each caller once, in discovery order).
// `ambient` (path -> ambient text, may be null) gives the #include lines of C and C++ files.
// Changes the entities in place; cannot fail.
// REQUIRES: no null entries; no other task touches the entities during the call.
void ResolveDependencies(const std::vector<records::EntityPtr>& entities,
                         const std::map<std::string, records::Text>* ambient = nullptr);

// A new list holding each input entity once, every entity after the input entities it calls
// (exact Name match, the first such entity in input order). Entities on a call cycle, or
// calling into one, come last in input order, and one warning is logged. The input list and
// the entities are not changed.
// REQUIRES: no null entries.
std::vector<records::EntityPtr> TopologicalSort(const std::vector<records::EntityPtr>& entities);

} // namespace kestrum::pipeline

// Links callers to callees by ID and orders entities callees-first.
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
// outside the project keeps its text), each callee once in first-call order, and links the
// entities by ID: a call resolved to a function links it and the other entities of its Name
// and type in its file (overloads, which a name cannot tell apart), never a namesake in
// another file. CalleeIDs holds each linked ID once in first-call order; CallerIDs is its
// inverse, each caller once in discovery order; Callers holds the Names of the CallerIDs
// entities, each Name once. Entities that share an ID (one entity found twice) share their
// callers. `ambient` (path -> ambient text, may be null) gives the #include lines of C and
// C++ files. Changes the entities in place; cannot fail.
// REQUIRES: no null entries; no other task touches the entities during the call.
void ResolveDependencies(const std::vector<records::EntityPtr>& entities,
                         const std::map<std::string, records::Text>* ambient = nullptr);

// Whether any entity carries a call edge by ID. A store written before the edges were kept by
// ID has Callees names but none.
bool HasCallEdges(const std::vector<records::EntityPtr>& entities);

// For entities whose store kept only names: links each entity's stored Callees by ID as
// ResolveDependencies would, and rebuilds CallerIDs and Callers from them; Callees are not
// changed. A stored callee is the exact Name its call was resolved to (or the call's text,
// which names no function and links nothing): it links a function of that Name in the
// caller's file, else the one the resolver finds from the caller when it bears that Name,
// else the functions of that Name when they all lie in one file.
// REQUIRES: as for ResolveDependencies.
void DeriveCallEdges(const std::vector<records::EntityPtr>& entities,
                     const std::map<std::string, records::Text>* ambient = nullptr);

// A new list holding each input entity once, every entity after the input entities it calls
// (by CalleeIDs; every input entity of a called ID). Entities on a call cycle, or
// calling into one, come last in input order, and one warning is logged. The input list and
// the entities are not changed.
// REQUIRES: no null entries.
std::vector<records::EntityPtr> TopologicalSort(const std::vector<records::EntityPtr>& entities);

} // namespace kestrum::pipeline

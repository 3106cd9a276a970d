// The discovery scan: finds the source files under the Documenter's roots, has a pool of
// workers parse them into entities, drops trivial ones, gives every entity an ID that stays
// the same across runs, and records each file's ambient text and coverage in the store.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "pipeline/documenter.h"
#include "store/records.h"

namespace kestrum::pipeline {

// The work of the "Discovery" stage. Never fails: every problem is logged and skipped.
// Runs max(1, DiscoveryThreads) workers. REQUIRES: d.parser set; `mu` not held.
Status Scan(Documenter& d);

// The entities, in order, without those whose trimmed body is empty, "{}" or "{ }".
std::vector<store::EntityPtr> FilterTrivialEntities(const std::vector<store::EntityPtr>& entities);

// "%s|%s|%s|%d" over Filepath, Name, Signature and StartLine.
std::string identityKey(const store::EntityData& e);

// Gives each entity the ID its identity key already has, or the next free one, and stores
// it in Entities. An entity found again with an unchanged BodyHash takes over the stored
// record's model results (summaries, warnings, interactions, performance, model name).
void assignEntityIDs(store::ProjectStore& s, const std::vector<store::EntityPtr>& entities);

// covered bytes / size * 100, capped at 100; 0 for an empty file.
double coveragePercent(int64_t coveredBytes, int64_t fileSize);

// Sets Coverage of every supported file below the roots (exclusions not applied).
void recordCoverage(Documenter& d);

}  // namespace kestrum::pipeline

// Phase 2: a refined summary of every entity in the light of its callers, callees, similar
// entities and its own phase-1 warnings. Entities that already have one keep it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "pipeline/documenter.h"
#include "records/records.h"

namespace kestrum::pipeline {

// The "Phase 2: Refinement" stage. Never fails: failures are per entity and logged.
// REQUIRES: `mu` not held; no other task changes allEntities.
Status KestrumStage(Documenter& d);

// One SimilarEntity per similarity pair naming the entity (as EntityA or EntityB) whose other
// side the store holds, in stored order, with Score the similarity times 100 cut toward zero.
std::vector<records::SimilarEntity> similarEntities(const records::ProjectStore& s, int64_t id);

} // namespace kestrum::pipeline

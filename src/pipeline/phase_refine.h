// Phase 2: a refined summary of every entity in the light of its callers and callees and its
// own phase-1 warnings. Entities that already have one keep it.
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

} // namespace kestrum::pipeline

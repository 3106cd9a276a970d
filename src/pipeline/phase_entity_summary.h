// Phase 1: a first one-paragraph summary of every entity from its own code, signature and
// lint findings, callees first. Entities that already have one keep it.
#pragma once

#include <vector>

#include "base/error.h"
#include "pipeline/documenter.h"
#include "records/records.h"

namespace kestrum::pipeline {

// The "Entity Summary" stage. Never fails: failures are per entity and logged.
// REQUIRES: `mu` not held; no other task changes allEntities.
Status EntitySummaryStage(Documenter& d);

// The lint issues stored for the entity's file whose Line lies within its lines (both ends
// included), in stored order, at their lines in the file.
std::vector<records::LintIssue> lintIssuesWithin(const records::ProjectStore& s,
                                                 const records::EntityData& e);

// lintIssuesWithin with each Line counted within the entity's body (1 = its StartLine), as
// the entity's prompt shows them.
std::vector<records::LintIssue> lintIssuesInBody(const records::ProjectStore& s,
                                                 const records::EntityData& e);

} // namespace kestrum::pipeline

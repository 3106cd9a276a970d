// Phase 5: one audit of the whole project from the folder and file summaries, project
// figures and three digests (similar pairs, most called names, warning counts), stored with
// the project metrics in the store's Analysis record.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "pipeline/documenter.h"
#include "records/records.h"

namespace kestrum::pipeline {

// The "Phase 5: Project" stage. Fails only when the prompt cannot be rendered (the
// template's error) or renders blank ("empty project prompt"); Analysis is then unchanged.
// Runs on the driver's task with no other phase task active; it writes the store under the
// lock, as a stop may commit while the audit is asked. REQUIRES: `mu` not held.
Status SummarizeProject(Documenter& d) KESTRUM_EXCLUDES(d.mutex());

// Replaces the store's Analysis (under the lock) with the metrics over allEntities and
// `summary`. REQUIRES: `mu` not held.
Status CalculateProjectMetrics(Documenter& d, const std::string& summary)
    KESTRUM_EXCLUDES(d.mutex());

// The metrics of the entities (files and folders left out), OverallSummary empty.
records::AnalysisReport projectMetrics(const std::vector<records::EntityPtr>& entities);

// "Top called entities:\n" and the 15 most called names (ties in name order); empty when no
// entity calls anything.
std::string topDependenciesText(const std::vector<records::EntityPtr>& entities);
// One "  - TYPE: N\n" line per warning type (in type order) over refined and phase-1
// warnings; empty without warnings.
std::string warningText(const std::vector<records::EntityPtr>& entities);

} // namespace kestrum::pipeline

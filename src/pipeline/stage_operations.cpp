// The stage operations of this build. Operations not yet part of the build stay empty: an
// empty analysis operation is skipped, an empty phase fails with "stage not available".
#include "analysis/lint.h"
#include "pipeline/dependency_graph.h"
#include "pipeline/discovery.h"
#include "pipeline/documenter.h"
#include "pipeline/phase_entity_summary.h"
#include "pipeline/phase_file_summary.h"
#include "pipeline/phase_folder_summary.h"
#include "pipeline/phase_project.h"
#include "pipeline/phase_refine.h"

namespace kestrum::pipeline {

StageOperations defaultStageOperations() {
  StageOperations ops;
  ops.Scan = Scan;
  ops.OrchestrateLinting = analysis::OrchestrateLintingWith;
  // Runs on the driver's task while no other task works, so it takes no lock.
  ops.ResolveDependencies = [](Documenter& d) -> Status {
    ResolveDependencies(d.allEntities,
                        d.store && d.store->FileAmbient ? &*d.store->FileAmbient : nullptr);
    return {};
  };
  ops.EntitySummaryStage = EntitySummaryStage;
  ops.KestrumStage = KestrumStage;
  ops.Summarize = Summarize;
  ops.FolderSummaryStage = FolderSummaryStage;
  ops.SummarizeProject = SummarizeProject;
  return ops;
}

} // namespace kestrum::pipeline

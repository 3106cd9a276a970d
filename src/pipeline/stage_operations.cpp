// The stage operations of this build. Operations not yet part of the build stay empty: an
// empty analysis operation is skipped, an empty phase fails with "stage not available".
#include "analysis/lint.h"
#include "pipeline/dependency_graph.h"
#include "pipeline/discovery.h"
#include "pipeline/documenter.h"

namespace kestrum::pipeline {

StageOperations defaultStageOperations() {
  StageOperations ops;
  ops.Scan = Scan;
  ops.OrchestrateLinting = analysis::OrchestrateLinting;
  // Runs on the driver's task while no other task works, so it takes no lock.
  ops.ResolveDependencies = [](Documenter& d) -> Status {
    ResolveDependencies(d.allEntities);
    return {};
  };
  return ops;
}

}  // namespace kestrum::pipeline

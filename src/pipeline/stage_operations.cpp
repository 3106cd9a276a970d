// The stage operations of this build. Operations not yet part of the build stay empty: an
// empty analysis operation is skipped, an empty phase fails with "stage not available".
#include "pipeline/discovery.h"
#include "pipeline/documenter.h"

namespace kestrum::pipeline {

StageOperations defaultStageOperations() {
  StageOperations ops;
  ops.Scan = Scan;
  return ops;
}

}  // namespace kestrum::pipeline

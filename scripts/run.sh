#!/usr/bin/env bash
# The main job: builds kestrum if needed, then runs a structural analysis (no language model)
# of a source tree and says where the store is.
#   scripts/run.sh [TREE]     TREE defaults to the project's own src/
# The store goes to $KESTRUM_RUN_DIR/outputs/kestrum.bin (default build/run/outputs/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-$top/src}
if [[ ! -d $tree ]]; then
  echo "run.sh: $tree is not a directory" >&2
  exit 1
fi
tree=$(cd "$tree" && pwd)
run_dir=${KESTRUM_RUN_DIR:-$top/build/run}

"$top/scripts/bootstrap.sh"
"$top/scripts/build.sh" "$top/build/release" -DKESTRUM_TESTS=OFF -DKESTRUM_BENCH=OFF

mkdir -p "$run_dir"
cd "$run_dir"
"$top/build/release/kestrum" --analysis-only --root "$tree"
echo
echo "Store: $run_dir/outputs/kestrum.bin"

#!/usr/bin/env bash
# The main job: builds kestrum if needed and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"
"$top/scripts/build.sh" "$top/build/release" -DKESTRUM_TESTS=OFF -DKESTRUM_BENCH=OFF
"$top/build/release/kestrum" version

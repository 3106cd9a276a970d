#!/usr/bin/env bash
# Phase-1 wall time against the ideal (items x latency / (slots x endpoints)) with in-process
# stand-in servers, one and two endpoints, endpoints of 8 and 1 slots as one pool, two
# endpoints of which one refuses connections, then the same phase inside a large store, where
# the periodic commits cost, with the share of the time they took.
# Usage: bench/pipeline/run.sh [ENTITIES FILES SLOTS LATENCY_MS STORE_ENTITIES [pool]]
#        ("pool" as the sixth argument leaves out the large-store case)
#        (defaults 2000 200 8 50 100000; BENCH_BUILD overrides the build tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTRUM_TESTS=OFF -DKESTRUM_BENCH=ON >/dev/null
cmake --build "$build" --target pipeline_bench -j2 >/dev/null
"$build/bench/pipeline/pipeline_bench" "$@" 2>/dev/null

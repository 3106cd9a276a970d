#!/bin/sh
# Times dependency resolution and ordering on the entities of a real tree.
#   bench/depgraph/run_on_store.sh STORE_FILE
# STORE_FILE is a store written by an analysis run over the tree, for example the one the
# discovery benchmark leaves behind, or:
#   kestrum --analysis-only -r /path/to/linux -db /tmp/linux.bin
# Builds an optimised tree in build/bench (no sanitizers) when needed.
set -eu
if [ $# -ne 1 ]; then
  echo "usage: $0 STORE_FILE" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KESTRUM_BENCH_BUILD:-$here/build/bench}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BENCH=ON \
    -DKESTRUM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target depgraph_bench >/dev/null
"$build/bench/depgraph/depgraph_bench" --store "$1"

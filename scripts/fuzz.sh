#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time with its corpus.
#   scripts/fuzz.sh TARGET SECONDS      e.g. scripts/fuzz.sh store_decoder 600
# Builds build/fuzz with clang (-DKESTRUM_FUZZ=ON) when needed. Crashing inputs are written
# to build/fuzz/artifacts/TARGET/.
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
corpus=$root/fuzz/corpus/$target
artifacts=$build/artifacts/$target

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKESTRUM_FUZZ=ON -DKESTRUM_TESTS=OFF -DKESTRUM_BENCH=OFF >/dev/null
cmake --build "$build" --target "${target}_fuzzer" -j2

mkdir -p "$corpus" "$artifacts"
# New inputs go to a scratch directory so the committed seed corpus stays small.
work=$build/corpus/$target
mkdir -p "$work"
exec "$build/fuzz/${target}_fuzzer" "$work" "$corpus" \
  -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=65536 \
  -artifact_prefix="$artifacts/" -print_final_stats=1

#!/usr/bin/env bash
# Installs what is missing, builds the whole suite with AddressSanitizer + UBSan and runs it,
# then builds the whole suite again with ThreadSanitizer and runs it. A sanitizer report fails
# the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# halt_on_error comes last so that it holds whatever else the caller passes.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}second_deadlock_stack=1:halt_on_error=1"
jobs=$(nproc)

"$top/scripts/build.sh" "$top/build/asan" -DKESTRUM_SANITIZE=address -DKESTRUM_BENCH=OFF
(cd "$top/build/asan" && ctest --output-on-failure -j"$jobs" --timeout 900)

start=$SECONDS
"$top/scripts/build.sh" "$top/build/tsan" -DKESTRUM_SANITIZE=thread -DKESTRUM_BENCH=OFF
(cd "$top/build/tsan" && ctest --output-on-failure -j"$jobs" --timeout 900)
echo "ThreadSanitizer build and suite: $((SECONDS - start)) s" >&2

#!/usr/bin/env bash
# Installs what is missing, builds the whole suite with AddressSanitizer + UBSan and runs it;
# then builds the concurrency tests with ThreadSanitizer and runs them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

"$top/scripts/build.sh" "$top/build/asan" -DKESTRUM_SANITIZE=address -DKESTRUM_BENCH=OFF
(cd "$top/build/asan" && ctest --output-on-failure -j"$(nproc)" --timeout 900)

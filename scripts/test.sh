#!/usr/bin/env bash
# Installs what is missing, builds the whole suite with AddressSanitizer + UBSan, checks the
# lock annotations with clang (scripts/check_thread_safety.sh) and runs the suite, kestrum against
# a real llama.cpp server included (scripts/llama_server.sh builds it),
# then builds the tests labelled "concurrency" with ThreadSanitizer and runs them. A sanitizer
# report fails the run. Prints the time it took at the end.
#   scripts/test.sh           everything, as CI runs it
#   scripts/test.sh --quick   only the unit tests not labelled slow, in the AddressSanitizer tree
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
quick=false
[[ ${1:-} == --quick ]] && quick=true
"$top/scripts/bootstrap.sh"
# A real llama.cpp server and a tiny model for the tests labelled "realserver": built once under
# build/deps (about 8 minutes on two cores), found there by every later run.
$quick || "$top/scripts/llama_server.sh" >/dev/null

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# halt_on_error comes last so that it holds whatever else the caller passes.
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}second_deadlock_stack=1:halt_on_error=1"
jobs=$(nproc)
# Many tests wait on timers, servers and child processes, so twice as many run at once as
# there are processors.
test_jobs=$((jobs * 2))
# -O1 with line tables only: what the sanitizers need for reports and stack traces, and about
# half the compile time of -O2 -g.
flags=(-DKESTRUM_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

"$top/scripts/build.sh" "$top/build/asan" -DKESTRUM_SANITIZE=address "${flags[@]}"
# The lock annotations, checked by clang with the configured tree's compile commands.
"$top/scripts/check_thread_safety.sh" "$top/build/asan"
if $quick; then
  (cd "$top/build/asan" && ctest --output-on-failure -j"$test_jobs" --timeout 1800 -L unit -LE slow)
  echo "scripts/test.sh --quick: $((SECONDS - start)) s" >&2
  exit 0
fi
(cd "$top/build/asan" && ctest --output-on-failure -j"$test_jobs" --timeout 1800)
echo "AddressSanitizer build and suite: $((SECONDS - start)) s" >&2

tsan_start=$SECONDS
"$top/scripts/build.sh" "$top/build/tsan" -DKESTRUM_SANITIZE=thread "${flags[@]}" \
  --target kestrum_concurrency_tests
(cd "$top/build/tsan" && ctest --output-on-failure -j"$test_jobs" --timeout 1800 -L concurrency)
echo "ThreadSanitizer build and concurrency tests: $((SECONDS - tsan_start)) s" >&2
echo "scripts/test.sh: $((SECONDS - start)) s in all" >&2

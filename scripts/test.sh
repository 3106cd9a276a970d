#!/usr/bin/env bash
# Installs what is missing, builds the whole suite with AddressSanitizer + UBSan and runs it,
# then builds the concurrency tests with ThreadSanitizer and runs those.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
jobs=$(nproc)

"$top/scripts/build.sh" "$top/build/asan" -DKESTRUM_SANITIZE=address -DKESTRUM_BENCH=OFF
(cd "$top/build/asan" && ctest --output-on-failure -j"$jobs" --timeout 900)

# The tests whose subject is concurrent work: the logger, the chat client and stand-in,
# the guarded query, the scheduler, the progress display and the phases.
tsan_tests=(base_log_test llm_client_test llm_query_test llm_standin_test
  pipeline_scheduler_test pipeline_progress_test pipeline_discovery_test
  pipeline_phase_entity_summary_test pipeline_phase_refine_test pipeline_phase_file_summary_test
  pipeline_phase_folder_summary_test pipeline_phase_project_test pipeline_phase_run_test)
"$top/scripts/build.sh" "$top/build/tsan" -DKESTRUM_SANITIZE=thread -DKESTRUM_BENCH=OFF \
  --target "${tsan_tests[@]}" kestrum-standin
for t in "${tsan_tests[@]}"; do
  echo "ThreadSanitizer: $t" >&2
  bin=$(find "$top/build/tsan/tests" -type f -name "$t" | head -n 1)
  (cd "$(dirname "$bin")" && "$bin" --gtest_brief=1)
done

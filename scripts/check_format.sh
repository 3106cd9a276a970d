#!/usr/bin/env bash
# Fails when a tracked C or C++ source file differs from clang-format 14's output (.clang-format at
# the root). `scripts/check_format.sh --fix` rewrites those files in place instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
format=clang-format-14
if ! command -v "$format" >/dev/null 2>&1; then
  echo "check_format: $format is missing (scripts/bootstrap.sh installs it)" >&2
  exit 1
fi
# Test fixtures and fuzz seeds are inputs whose layout the tests rely on, not our code.
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' ':!:tests/fixtures/**' ':!:fuzz/corpus/**')
if [[ ${1:-} == --fix ]]; then
  "$format" -i "${files[@]}"
  exit 0
fi
bad=()
for f in "${files[@]}"; do
  "$format" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if ((${#bad[@]})); then
  printf 'check_format: not formatted: %s\n' "${bad[@]}" >&2
  echo "check_format: run scripts/check_format.sh --fix" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files formatted" >&2

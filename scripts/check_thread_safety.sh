#!/usr/bin/env bash
# Clang's thread-safety analysis over the sources that take the Documenter's lock: every
# src/pipeline source and the src/cli sources that use the pipeline, checked for syntax only
# (nothing is built) with -Wthread-safety as an error. The include paths and definitions come
# from the build tree's compile_commands.json, so the tree must be configured first.
#   scripts/check_thread_safety.sh [BUILD_DIR]     (default build/asan)
# Exits non-zero on any thread-safety warning or compile error.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build/asan}
db=$dir/compile_commands.json
if [[ ! -f $db ]]; then
  echo "check_thread_safety: $db missing; configure the tree first (scripts/build.sh)" >&2
  exit 2
fi
clang=$(command -v clang++ || command -v clang++-14 || true)
if [[ -z $clang ]]; then
  echo "check_thread_safety: clang++ not found (scripts/bootstrap.sh installs it)" >&2
  exit 2
fi
files=("$top"/src/pipeline/*.cpp)
mapfile -t -O ${#files[@]} files < <(grep -lE 'Documenter|#include "pipeline/' "$top"/src/cli/*.cpp)

# One line per file: its preprocessor and language flags from the database, shell-quoted.
commands=$(python3 - "$db" "${files[@]}" <<'PY'
import json, shlex, sys
entries = {e["file"]: e for e in json.load(open(sys.argv[1]))}
for path in sys.argv[2:]:
    e = entries.get(path)
    if e is None:
        sys.exit(f"check_thread_safety: {path} is not in {sys.argv[1]} (re-run cmake)")
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    keep, i = [], 1
    while i < len(args):
        a = args[i]
        if a in ("-I", "-D", "-isystem", "-include"):
            keep += args[i:i + 2]
            i += 2
            continue
        if a.startswith(("-I", "-D", "-isystem", "-std=")) or a == "-pthread":
            keep.append(a)
        i += 1
    print(shlex.join(keep + [path]))
PY
)
# Two at a time: the machine is shared, and each file takes a second or two.
printf '%s\n' "$commands" | xargs -d '\n' -n1 -P2 sh -c \
  'eval "exec \"$0\" -fsyntax-only -Wthread-safety -Werror=thread-safety $1"' "$clang"
echo "check_thread_safety: ${#files[@]} files clean" >&2

#!/usr/bin/env bash
# Configures (once) and builds one build tree.
#   scripts/build.sh DIR [cmake -D options...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRUM_DEPS_DIR="$top/build/deps" "$@" >/dev/null
fi
cmake --build "$dir" -- -j"$(nproc)"

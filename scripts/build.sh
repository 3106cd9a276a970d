#!/usr/bin/env bash
# Configures (once) and builds one build tree.
#   scripts/build.sh DIR [-DOPTION=VALUE...] [--target TARGET...]
# Without --target everything is built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
options=()
targets=()
while (($#)); do
  if [[ $1 == --target ]]; then
    shift
    targets=("$@")
    break
  fi
  options+=("$1")
  shift
done
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRUM_DEPS_DIR="$top/build/deps" "${options[@]}" >/dev/null
fi
if ((${#targets[@]})); then
  cmake --build "$dir" --target "${targets[@]}" -- -j"$(nproc)"
else
  cmake --build "$dir" -- -j"$(nproc)"
fi

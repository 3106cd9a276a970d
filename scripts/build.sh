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
# A compiler cache, where the machine has one, is used for every tree.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRUM_DEPS_DIR="$top/build/deps" "${launcher[@]}" "${options[@]}" >/dev/null
fi
if ((${#targets[@]})); then
  cmake --build "$dir" --target "${targets[@]}" -- -j"$(nproc)"
else
  cmake --build "$dir" -- -j"$(nproc)"
fi

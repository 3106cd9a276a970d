#!/bin/bash
# Extraction benchmark: on leveldb, ninja, fmt (include/, src/) and redis (src/), how many of
# the function, class and struct definitions universal-ctags finds kestrum also finds, and
# how many of them with the same qualified name (ctags's scope::name).
#
#   bench/extraction/run.sh [leveldb|ninja|fmt|redis ...]      (default: all four)
# Environment: KESTRUM_BENCH_BUILD (default build/bench-extraction), CORPORA (default
# build/corpora; each corpus is a directory of that name, cloned at the commit below when
# missing), KEEP (a directory to keep each corpus's list of misses in).
# Installs universal-ctags from Debian when missing (as root or via sudo).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KESTRUM_BENCH_BUILD:-$here/build/bench-extraction}
corpora=${CORPORA:-$here/build/corpora}
corpus_names=("$@")
[ ${#corpus_names[@]} -gt 0 ] || corpus_names=(leveldb ninja fmt redis)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

if ! ctags --version 2>/dev/null | grep -q Universal; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    universal-ctags
fi

# name, repository, commit, directories measured
corpus_info() {
  case $1 in
    leveldb) echo "https://github.com/google/leveldb 78a352f47ed6c1e9d750545e9b242289185b87e1 ." ;;
    ninja) echo "https://github.com/ninja-build/ninja fc6bb98eee5a9710055cb9fe74375a6523831e28 src" ;;
    fmt) echo "https://github.com/fmtlib/fmt 60ccad511fd680cb91d8b60a315759f71c67bef9 include src" ;;
    redis) echo "https://github.com/redis/redis 4f8cdc2a1ea53e42955af758aabffee67cb455dd src" ;;
    *) echo "unknown corpus: $1" >&2; exit 2 ;;
  esac
}

fetch_corpus() {
  local dir=$corpora/$1 url=$2 commit=$3
  [ -d "$dir" ] && return
  mkdir -p "$corpora"
  git init -q "$dir"
  git -C "$dir" fetch -q --depth 1 "$url" "$commit"
  git -C "$dir" checkout -q FETCH_HEAD
}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BENCH=ON \
    -DKESTRUM_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target extraction_dump -j2 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "| corpus | ctags definitions | found | found with ctags's name | missed | unusable names | kestrum entities |"
echo "|---|---|---|---|---|---|---|"
for name in "${corpus_names[@]}"; do
  read -r url commit dirs <<<"$(corpus_info "$name")"
  fetch_corpus "$name" "$url" "$commit"
  (
    cd "$corpora/$name"
    # shellcheck disable=SC2086
    find $dirs -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' \
      -o -name '*.hpp' -o -name '*.cxx' \) -not -path '*/.git/*' -not -path './third_party/*' \
      -not -path './deps/*' | sed 's|^\./||' | LC_ALL=C sort >"$work/$name.files"
    "$build/bench/extraction/extraction_dump" <"$work/$name.files" >"$work/$name.kestrum" \
      2>/dev/null
    # .h files are C++ for kestrum; ctags is told the same.
    ctags --output-format=json --fields=+neKsZ --extras=+q --langmap=C++:+.h -f - \
      -L "$work/$name.files" >"$work/$name.ctags" 2>/dev/null
  )
  misses=${KEEP:+$KEEP/$name.misses}
  python3 "$here/bench/extraction/compare.py" "$name" "$work/$name.kestrum" "$work/$name.ctags" \
    ${misses:+"$misses"}
done

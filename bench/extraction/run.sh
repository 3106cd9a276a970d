#!/bin/bash
# Extraction benchmark: kestrum's C/C++ entities and call edges against the compiler's
# (libclang 14, with the project's include paths and defines). On fmt (include/, src/),
# leveldb, ninja (src/), re2 (re2/, util/) and, when asked for, redis (src/): how many of
# clang's function and class definitions kestrum finds, how many with the same qualified
# name, and the precision and recall of its call edges (see compare.py). "go" does the same
# for Go's sort, strings and container/list against go/types (go_defs/).
#
#   bench/extraction/run.sh [fmt|leveldb|ninja|re2|redis|go ...]
#   (default: fmt leveldb ninja re2 go)
# Environment: KESTRUM_BENCH_BUILD (default build/bench-extraction), CORPORA (default
# build/corpora; each corpus is a directory of that name, cloned at the commit below when
# missing), KEEP (a directory to keep each corpus's dumps and lists of misses in).
# Installs libclang 14's Python binding (and, for re2, Abseil's headers) from Debian when
# missing (as root or via sudo).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KESTRUM_BENCH_BUILD:-$here/build/bench-extraction}
corpora=${CORPORA:-$here/build/corpora}
corpus_names=("$@")
[ ${#corpus_names[@]} -gt 0 ] || corpus_names=(fmt leveldb ninja re2 go)
# Debian's Python, for which python3-clang-14 is built.
python=/usr/bin/python3

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

need=()
"$python" -c 'import clang.cindex' 2>/dev/null || need+=(python3-clang-14)
[ -e /usr/lib/llvm-14/lib/libclang.so.1 ] || need+=(libclang1-14)
[ -d /usr/include/gtest ] || need+=(libgtest-dev libgmock-dev)
if [[ " ${corpus_names[*]} " == *" re2 "* ]] && [ ! -d /usr/include/absl ]; then
  need+=(libabsl-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${need[@]}" >/dev/null
fi

# name, repository, commit, directories measured, compile flags (paths from the corpus root)
corpus_info() {
  case $1 in
    fmt) echo "https://github.com/fmtlib/fmt 60ccad511fd680cb91d8b60a315759f71c67bef9" \
      "include,src -std=c++17 -Iinclude" ;;
    leveldb) echo "https://github.com/google/leveldb 78a352f47ed6c1e9d750545e9b242289185b87e1" \
      ". -std=c++17 -I. -Iinclude -DLEVELDB_PLATFORM_POSIX" ;;
    ninja) echo "https://github.com/ninja-build/ninja fc6bb98eee5a9710055cb9fe74375a6523831e28" \
      "src -std=c++17 -I." ;;
    re2) echo "https://github.com/google/re2 972a15cedd008d846f1a39b2e88ce48d7f166cbd" \
      "re2,util -std=c++17 -I. -I$here/bench/extraction/stubs" ;;
    redis) echo "https://github.com/redis/redis 4f8cdc2a1ea53e42955af758aabffee67cb455dd" \
      "src -std=c11 -Isrc -Ideps/hiredis -Ideps/lua/src" ;;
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

work=${KEEP:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
for name in "${corpus_names[@]}"; do
  if [ "$name" = go ]; then
    goroot=$(go env GOROOT)
    (cd "$here/bench/extraction/go_defs" && go build -o "$build/go_defs" .)
    "$build/go_defs" "$goroot/src" "$work/go.files" sort strings container/list \
      >"$work/go.clang"
    (cd "$goroot/src" && "$build/bench/extraction/extraction_dump" <"$work/go.files" \
      >"$work/go.kestrum" 2>/dev/null)
    python3 "$here/bench/extraction/compare.py" go "$work/go.kestrum" "$work/go.clang" \
      "$work/go.summary"
    continue
  fi
  read -r url commit dirs flags <<<"$(corpus_info "$name")"
  fetch_corpus "$name" "$url" "$commit"
  (
    cd "$corpora/$name"
    # shellcheck disable=SC2046
    find $(tr , ' ' <<<"$dirs") -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' \
      -o -name '*.cpp' -o -name '*.hpp' -o -name '*.cxx' \) -not -path '*/.git/*' \
      -not -path './third_party/*' -not -path './deps/*' | sed 's|^\./||' | LC_ALL=C sort \
      >"$work/$name.files"
    "$build/bench/extraction/extraction_dump" <"$work/$name.files" >"$work/$name.kestrum" \
      2>/dev/null
  )
  # shellcheck disable=SC2086
  "$python" "$here/bench/extraction/clang_defs.py" "$corpora/$name" "$work/$name.files" \
    "$work/$name.clang" -- $flags
  python3 "$here/bench/extraction/compare.py" "$name" "$work/$name.kestrum" "$work/$name.clang" \
    "$work/$name.summary"
done
echo
python3 "$here/bench/extraction/compare.py" --table "${corpus_names[@]/%/.summary}" \
  --dir "$work"

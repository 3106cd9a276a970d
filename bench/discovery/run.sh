#!/bin/bash
# Discovery benchmark: on the Go standard library and the Linux kernel source, in one run,
#   - an analysis-only kestrum run (linters absent from PATH, so only discovery does work),
#     its Discovery stage from the timing report and the whole run's wall/CPU/peak memory;
#   - a plain tree-sitter parse of the same files (parse + one cursor walk, same threads);
#   - universal-ctags over the same languages;
#   - dependency resolution and ordering on the kernel store's entity list.
#
#   bench/discovery/run.sh [go|linux ...]      (default: both corpora)
# Environment: THREADS (default 2), REPEAT (default 1, runs of each tool per corpus),
# KESTRUM_BENCH_BUILD (default build/bench-discovery), CORPORA (default build/corpora).
# Installs the corpora, ctags and GNU time from Debian when missing (as root or via sudo).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KESTRUM_BENCH_BUILD:-$here/build/bench-discovery}
corpora=${CORPORA:-$here/build/corpora}
threads=${THREADS:-2}
repeat=${REPEAT:-1}
corpus_names=("$@")
[ ${#corpus_names[@]} -gt 0 ] || corpus_names=(go linux)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_missing() {
  local missing=()
  [ -d /usr/lib/go-1.19/src ] || [ -d /usr/share/go-1.19/src ] || missing+=(golang-1.19-src)
  [ -f /usr/src/linux-source-6.1.tar.xz ] || missing+=(linux-source-6.1)
  command -v ctags >/dev/null && ctags --version 2>/dev/null | grep -q Universal \
    || missing+=(universal-ctags)
  [ -x /usr/bin/time ] || missing+=(time)
  if [ ${#missing[@]} -gt 0 ]; then
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      "${missing[@]}"
  fi
}

corpus_root() {
  case $1 in
    go)
      # The real directory: a walk that starts at a symbolic link does not enter it.
      for d in /usr/share/go-1.19/src /usr/lib/go-1.19/src; do
        [ -d "$d" ] && { readlink -f "$d"; return; }
      done ;;
    linux)
      local dir=$corpora/linux-source-6.1
      if [ ! -f "$dir/.unpacked" ]; then
        mkdir -p "$corpora"
        rm -rf "$dir"
        tar -xJf /usr/src/linux-source-6.1.tar.xz -C "$corpora"
        touch "$dir/.unpacked"
      fi
      echo "$dir" ;;
    *) echo "unknown corpus: $1" >&2; exit 2 ;;
  esac
}

build_targets() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_BENCH=ON \
      -DKESTRUM_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target kestrum plain_parse_bench depgraph_bench -j2 >/dev/null
}

# The files the discovery stage parses: the exact-case extensions it maps to a grammar,
# regular files and links to regular files, in byte order.
list_files() {
  find "$1" \( -type f -o \( -type l -xtype f \) \) \
    \( -name '*.go' -o -name '*.c' -o -name '*.h' -o -name '*.cc' -o -name '*.cpp' \
       -o -name '*.cxx' -o -name '*.cu' -o -name '*.cuh' -o -name '*.hpp' \) \
    -not -path '*/.git/*' | LC_ALL=C sort
}

# "wall cpu peakMiB" from a GNU time -v log.
time_fields() {
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); w = 0; for (i = 1; i <= n; i++) w = w * 60 + p[i] }
    /User time/ { u = $2 } /System time/ { s = $2 }
    /Maximum resident set size/ { m = $2 }
    END { printf "%.2f %.2f %.1f\n", w, u + s, m / 1024 }' "$1"
}

# The Discovery row of the timing report, in seconds.
discovery_seconds() {
  awk '$1 == "Discovery" {
    d = $2; v = d + 0
    if (d ~ /ms$/) v /= 1e3; else if (d ~ /µs$/) v /= 1e6
    printf "%.3f\n", v }' "$1"
}

# "seconds-since-start resident-KiB" every 0.25 s while the child of the time process runs.
sample_rss() {
  local parent=$1 child="" start t
  start=$(date +%s.%N)
  while kill -0 "$parent" 2>/dev/null; do
    [ -n "$child" ] || child=$(pgrep -P "$parent" | head -1) || true
    if [ -n "$child" ] && [ -r "/proc/$child/status" ]; then
      t=$(date +%s.%N)
      awk -v t="$t" -v s="$start" '/^VmRSS:/ { printf "%.2f %s\n", t - s, $2 }' \
        "/proc/$child/status" 2>/dev/null || true
    fi
    sleep 0.25
  done
}

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

run_corpus() {
  local name=$1 root work
  root=$(corpus_root "$name")
  work=$(mktemp -d "/tmp/discovery-bench-$name.XXXXXX")
  mkdir "$work/nobin" # PATH for kestrum: no go, no cppcheck
  list_files "$root" >"$work/files.txt"
  xargs -d '\n' cat <"$work/files.txt" >/dev/null # warm the page cache for every tool
  echo "== $name: $root ($(wc -l <"$work/files.txt") files)"
  local i
  for ((i = 1; i <= repeat; i++)); do
    echo "-- run $i, load before: $(loadavg)"
    /usr/bin/time -v -o "$work/plain.time" \
      "$build/bench/discovery/plain_parse_bench" -j "$threads" "$work/files.txt" \
      | tee "$work/plain.out"
    echo "plain parse    wall/cpu/peakMiB: $(time_fields "$work/plain.time")  load: $(loadavg)"

    rm -f "$work/store.bin"
    (cd "$work" && exec /usr/bin/time -v -o "$work/kestrum.time" env PATH="$work/nobin" \
      "$build/kestrum" --analysis-only -r "$root" -w "$threads" -db "$work/store.bin" \
      >"$work/kestrum.out" 2>"$work/kestrum.err") &
    sample_rss $! >"$work/kestrum.rss"
    wait $!
    grep -A12 'Execution Timing Report' "$work/kestrum.out" || true
    echo "kestrum run    wall/cpu/peakMiB: $(time_fields "$work/kestrum.time")  load: $(loadavg)"
    local disc
    disc=$(discovery_seconds "$work/kestrum.out")
    echo "Discovery stage seconds: $disc"
    echo "kestrum resident MiB, highest sample up to the end of Discovery: $(awk -v end="$disc" \
      '$1 <= end + 0.5 && $2 > m { m = $2 } END { printf "%.1f", m / 1024 }' "$work/kestrum.rss")"

    /usr/bin/time -v -o "$work/ctags.time" \
      ctags -R --languages=Go,C,C++ -f "$work/tags" "$root"
    echo "ctags          wall/cpu/peakMiB: $(time_fields "$work/ctags.time")  load: $(loadavg)" \
      " tags: $(grep -vc '^!_TAG_' "$work/tags")"
  done
  echo "-- entity list of the store (resolve + sort), load before: $(loadavg)"
  /usr/bin/time -v -o "$work/depgraph.time" \
    "$build/bench/depgraph/depgraph_bench" --store "$work/store.bin"
  echo "depgraph_bench wall/cpu/peakMiB: $(time_fields "$work/depgraph.time")"
  echo "kestrum log lines by level: $(grep -oE ' (DEBUG|INFO|WARN|ERROR) |level=[A-Z]+' \
    "$work/kestrum.err" | tr -d ' ' | sort | uniq -c | tr '\n' ' ')"
  echo "work files kept in $work"
}

install_missing
build_targets
for c in "${corpus_names[@]}"; do run_corpus "$c"; done

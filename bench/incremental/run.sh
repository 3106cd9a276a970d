#!/bin/bash
# Incremental re-runs: documents a copy of a few Go standard-library packages against the
# stand-in chat server, then measures the re-runs below (requests per phase from the
# stand-in's request log, wall time of the whole run):
#   unchanged tree (twice), one function body changed, one comment line added inside a
#   function body (sort.go, Sort), one comment line at the top of a file, a file deleted,
#   a file renamed.
# Then an analysis-only first run and re-run over a larger tree (linters as on PATH), with
# the Linting stage's share from the timing report.
#
#   bench/incremental/run.sh
# Environment: KESTRUM_BENCH_BUILD (a build tree holding kestrum and kestrum-standin;
# default build/bench-incremental, built Release when missing), GOSRC (default
# /usr/lib/go-1.19/src), BIG (the analysis-only tree; default $GOSRC), WORKERS (default 2).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KESTRUM_BENCH_BUILD:-$here/build/bench-incremental}
gosrc=${GOSRC:-/usr/lib/go-1.19/src}
big=${BIG:-$gosrc}
workers=${WORKERS:-2}
packages=(sort container/list container/heap container/ring unicode/utf8 unicode/utf16 path)

. "$here/bench/go_package_tree.sh" incremental-bench

# Requests per phase in a stand-in request log, by the opening of each prompt.
phase_counts() {
  python3 - "$1" <<'PY'
import json, sys
starts = [("Write a one-paragraph description", 1), ("Refine the summary of", 2),
          ("Write a detailed summary of the file", 3), ("Summarise the folder", 4),
          ("Audit this project", 5)]
n = {k: 0 for k in range(6)}
for line in open(sys.argv[1]):
    e = json.loads(line)
    if "/chat/completions" not in e["target"]:
        continue
    text = json.loads(e["body"])["messages"][-1]["content"]
    n[next((p for s, p in starts if text.startswith(s)), 0)] += 1
print(" ".join(f"p{k}={n[k]}" for k in range(1, 6)), f"total={sum(n.values())}")
PY
}

# One documentation run with its own request log: "<case>: p1=.. ... total=.. wall=..s".
document() {
  local name=$1 log=$work/$1.log port
  : >"$log"
  rm -f "$work/port"
  "$standin" --port 0 --port-file "$work/port" --request-log "$log" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(cat "$work/port")
  local start end
  start=$(date +%s.%N)
  (cd "$work" && env -u OPENAI_API_KEY -u KESTRUM_MODEL_NAME "$kestrum" -r tree -db s.bin \
    -u "http://127.0.0.1:$port/v1" -p 2 -w "$workers" >"$work/$name.out" 2>"$work/$name.err")
  end=$(date +%s.%N)
  kill "$server"; wait "$server" 2>/dev/null || true; server=
  printf '%-28s %s wall=%.2fs entities=%s\n' "$name" "$(phase_counts "$log")" \
    "$(echo "$end - $start" | bc)" "$(grep -o 'entities_found=[0-9]*' "$work/$name.err" | tail -1)"
}

echo "== documentation re-runs on $(find "$work/tree" -name '*.go' | wc -l) files of: ${packages[*]}"
document first-run
document unchanged
document unchanged-again
# One function body changed: a statement added to Stable's body.
sed -i 's/^func Stable(data Interface) {$/&\n\t_ = data.Len()/' "$work/tree/sort/sort.go"
document body-changed
# One comment line added inside Sort.
sed -i 's/^func Sort(data Interface) {$/&\n\t\/\/ A comment line./' "$work/tree/sort/sort.go"
document comment-inside-Sort
sed -i '1i // A comment line at the top.' "$work/tree/container/list/list.go"
document comment-at-top
rm "$work/tree/container/ring/ring.go"
document file-deleted
mv "$work/tree/unicode/utf16/utf16.go" "$work/tree/unicode/utf16/renamed.go"
document file-renamed
document unchanged-after-all

# "seconds" of a stage row of the timing report.
stage_seconds() {
  awk -v s="$2" '$1 == s {
    d = $2; v = d + 0
    if (d ~ /ms$/) v /= 1e3; else if (d ~ /µs$/) v /= 1e6
    printf "%.2f\n", v }' "$1"
}

analysis() {
  local name=$1 start end
  start=$(date +%s.%N)
  (cd "$work" && "$kestrum" --analysis-only -r "$big" -w "$workers" -db big.bin \
    >"$work/$name.out" 2>"$work/$name.err")
  end=$(date +%s.%N)
  printf '%-28s wall=%.2fs discovery=%ss linting=%ss\n' "$name" "$(echo "$end - $start" | bc)" \
    "$(stage_seconds "$work/$name.out" Discovery)" "$(stage_seconds "$work/$name.out" Linting)"
}

echo "== analysis only on $big ($(find -L "$big" -name '*.go' -o -name '*.c' -o -name '*.h' | wc -l) files)"
analysis analysis-first
analysis analysis-rerun

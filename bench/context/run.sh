#!/bin/bash
# Documentation within the model's context: documents a copy of Go standard-library packages
# (a few thousand entities) against the stand-in chat server limited to 4k, 8k and 32k tokens
# (llama.cpp's refusal above the limit, n_ctx in /slots) and reports for each size the items
# documented and failed per phase, the prompts that went out reduced, the requests, the
# refusals for size and the wall time of the whole run.
#
#   bench/context/run.sh
# Environment: KESTRUM_BENCH_BUILD (a build tree holding kestrum and kestrum-standin;
# default build/bench-context, built Release when missing), GOSRC (default
# /usr/lib/go-1.19/src), SIZES (default "4096 8192 32768"), PARALLEL (default 4),
# WORKERS (default 2). The slot probe reads n_ctx; "8192-learn" runs with -p (no probe), so
# the size is learnt from the stand-in's first refusal.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KESTRUM_BENCH_BUILD:-$here/build/bench-context}
gosrc=${GOSRC:-/usr/lib/go-1.19/src}
sizes=${SIZES:-4096 8192 32768 8192-learn}
parallel=${PARALLEL:-4}
workers=${WORKERS:-2}
packages=(sort strings bytes bufio strconv fmt encoding/json regexp regexp/syntax text/template
  text/template/parse container/list unicode/utf8 path net/url go/ast go/parser go/scanner
  go/token go/printer go/doc math/big compress/flate archive/tar)

. "$here/bench/go_package_tree.sh" context-bench

# Requests and reduced prompts in a stand-in request log.
request_counts() {
  python3 - "$1" <<'PY'
import json, sys
total = reduced = 0
for line in open(sys.argv[1]):
    e = json.loads(line)
    if "/chat/completions" not in e["target"]:
        continue
    total += 1
    text = json.loads(e["body"])["messages"][-1]["content"]
    reduced += "shortened to fit the model's context window" in text
print(f"requests={total} reduced={reduced}")
PY
}

# "phase N answered=A reused=R failed=F" of the Run outcome line, compacted.
outcome() {
  cat "$@" | grep -o 'Run outcome:.*' | tail -1 |
    sed -E 's/Run outcome: //; s/phase ([0-9]) answered=([0-9]+) reused=([0-9]+) failed=([0-9]+) abandoned=[0-9]+ not_reached=[0-9a-z]+/p\1=\2\/\4/g; s/; store .*//; s/;//g'
}

# One run at a context size; "N-learn" gives -p, so nothing is probed and the size is learnt
# from the first refusal.
document() {
  local name=$1 tokens=${1%-learn} log=$work/$1.log port start end probe=()
  [ "$name" != "$tokens" ] && probe=(-p "$parallel")
  : >"$log"
  rm -f "$work/port" "$work/s-$name.bin"
  "$standin" --port 0 --port-file "$work/port" --request-log "$log" --slots "$parallel" \
    --context-tokens "$tokens" >/dev/null 2>"$work/standin-$name.err" &
  server=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(cat "$work/port")
  start=$(date +%s.%N)
  (cd "$work" && env -u OPENAI_API_KEY -u KESTRUM_MODEL_NAME -u KESTRUM_CONTEXT_TOKENS \
    "$kestrum" -r tree -db "s-$name.bin" -u "http://127.0.0.1:$port/v1" "${probe[@]}" \
    -w "$workers" >"$work/$name.out" 2>"$work/$name.err") || true
  end=$(date +%s.%N)
  kill "$server"
  wait "$server" 2>/dev/null || true
  server=
  local refused
  refused=$(grep -o '[0-9]* requests refused for their size' "$work/standin-$name.err" |
    grep -o '^[0-9]*' || echo 0)
  printf 'n_ctx=%-12s %s refused=%s wall=%.1fs | answered/failed: %s\n' "$name" \
    "$(request_counts "$log")" "$refused" "$(echo "$end - $start" | bc)" \
    "$(outcome "$work/$name.out" "$work/$name.err")"
}

echo "== $(find "$work/tree" -name '*.go' | wc -l) files in $(find "$work/tree" -type d | wc -l)" \
  "folders: ${packages[*]}"
for tokens in $sizes; do
  document "$tokens"
done
echo "== $(grep -o 'entities_found=[0-9]*' "$work"/*.err | tail -1 | cut -d: -f2)"

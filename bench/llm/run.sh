#!/usr/bin/env bash
# Chat-completion client throughput: requests per second through one Client with 8 requests
# in flight against the local stand-in at zero latency, next to a minimal plain-socket client
# sending the same request (the stand-in's own ceiling), and the connections each opened.
# Usage: bench/llm/run.sh [REQUESTS] [IN_FLIGHT]   (BENCH_BUILD overrides the build tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}
requests=${1:-20000}
inflight=${2:-8}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTRUM_TESTS=OFF -DKESTRUM_BENCH=ON >/dev/null
cmake --build "$build" --target llm_bench kestrum-standin -j2 >/dev/null

portfile=$(mktemp)
rm -f "$portfile"
"$build/tools/standin/kestrum-standin" --port 0 --slots "$inflight" --latency-ms 0 \
  --port-file "$portfile" >/dev/null 2>"$portfile.log" &
standin=$!
trap 'kill $standin 2>/dev/null; wait $standin 2>/dev/null; rm -f "$portfile" "$portfile.log"' EXIT
for _ in $(seq 100); do [ -s "$portfile" ] && break; sleep 0.05; done
port=$(cat "$portfile")

"$build/bench/llm/llm_bench" "$port" "$requests" "$inflight"
stats=$(curl -s "http://127.0.0.1:$port/stats")
echo "standin_stats=$stats"

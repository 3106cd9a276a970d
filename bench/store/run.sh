#!/usr/bin/env bash
# Store file throughput: our Save and Load against Go's encoding/gob on identical data.
# Builds a Release tree in build/bench, saves the synthetic store with our code, then loads
# that same file with our code and with Go, and has Go save what it loaded. Each load runs
# in its own process so its peak memory is its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/bench
data=$build/store-data
mkdir -p "$data"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKESTRUM_TESTS=OFF -DKESTRUM_BENCH=ON >/dev/null
cmake --build "$build" --target store_bench -j2 >/dev/null
(cd "$root/bench/store/gobbench" && GO111MODULE=auto GOPROXY=off go build -o "$build/gobbench" .)

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

ours_save=$("$build/bench/store/store_bench" save "$data/ours.bin")
ours_load=$("$build/bench/store/store_bench" load "$data/ours.bin")
go_load=$("$build/gobbench" load "$data/ours.bin")
go_save=$("$build/gobbench" save "$data/ours.bin" "$data/go.bin")

bytes=$(field bytes "$ours_save")
mb() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }

echo "store file: $bytes bytes ($(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1048576 }') MiB, ours); Go's file: $(stat -c %s "$data/go.bin") bytes"
# Wall-clock rates, and rates over CPU time (user + system, all threads), which a machine
# busy with other work disturbs much less.
printf '%-34s %10s %10s %7s %12s %12s %7s\n' "operation" "ours MB/s" "Go MB/s" "ratio" \
  "ours MB/cpu-s" "Go MB/cpu-s" "ratio"
row() {
  local label=$1 key=$2 ours=$3 go=$4
  local o g oc gc
  o=$(field ${key}_s "$ours"); g=$(field ${key}_s "$go")
  oc=$(field ${key}_cpu_s "$ours"); gc=$(field ${key}_cpu_s "$go")
  printf '%-34s %10s %10s %7s %12s %12s %7s\n' "$label" "$(mb "$o")" "$(mb "$g")" "$(ratio "$o" "$g")" \
    "$(mb "$oc")" "$(mb "$gc")" "$(ratio "$oc" "$gc")"
}
row "encode (to memory)" encode "$ours_save" "$go_save"
row "save (encode, write, fsync)" save "$ours_save" "$go_save"
row "load (file to records)" load "$ours_load" "$go_load"
awk -v s="$(field save_s "$ours_save")" -v d="$(field dd_s "$ours_save")" \
  -v g="$(field save_peak_growth_kb "$ours_save")" 'BEGIN {
  printf "save against dd conv=fsync of the same size: %.3f s / %.3f s = %.2f; save raised peak memory by %.0f MiB\n",
    s, d, s / d, g / 1024 }'
orss=$(field peak_rss_kb "$ours_load"); grss=$(field peak_rss_kb "$go_load")
awk -v o="$orss" -v g="$grss" -v b="$bytes" 'BEGIN {
  printf "load peak memory: ours %.0f MiB (%.2f x file), Go %.0f MiB (%.2f x file)\n",
    o / 1024, o * 1024 / b, g / 1024, g * 1024 / b }'
echo "raw: ours save [$ours_save] load [$ours_load]; Go save [$go_save] load [$go_load]"
rm -f "$data/ours.bin" "$data/go.bin"

#!/usr/bin/env bash
# The main job: builds kestrum if needed, documents a source tree end to end and exports the
# result as a Markdown vault.
#   scripts/run.sh [TREE] [URL]
# TREE defaults to the project's own src/. URL is an OpenAI-compatible /v1 endpoint (a
# llama.cpp server, say http://127.0.0.1:8080/v1); without one, the bundled stand-in server
# is started on a free loopback port for the run and stopped afterwards.
# Outputs go to $KESTRUM_RUN_DIR (default build/run): outputs/kestrum.bin and vault.zip. With
# Go installed, the store is then read back with Go's encoding/gob and its summaries counted.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-$top/src}
url=${2:-}
if [[ ! -d $tree ]]; then
  echo "run.sh: $tree is not a directory" >&2
  exit 1
fi
tree=$(cd "$tree" && pwd)
run_dir=${KESTRUM_RUN_DIR:-$top/build/run}
build=$top/build/release

"$top/scripts/bootstrap.sh"
"$top/scripts/build.sh" "$build" -DKESTRUM_TESTS=OFF -DKESTRUM_BENCH=OFF
mkdir -p "$run_dir/outputs"
run_dir=$(cd "$run_dir" && pwd)
store=$run_dir/outputs/kestrum.bin

standin_pid=
stop_standin() {
  if [[ -n $standin_pid ]]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
}
trap stop_standin EXIT

if [[ -z $url ]]; then
  port_file=$run_dir/standin.port
  rm -f "$port_file"
  "$build/tools/standin/kestrum-standin" --port 0 --slots 4 --port-file "$port_file" >/dev/null &
  standin_pid=$!
  for _ in $(seq 100); do
    [[ -s $port_file ]] && break
    sleep 0.1
  done
  [[ -s $port_file ]] || { echo "run.sh: the stand-in server did not start" >&2; exit 1; }
  url=http://127.0.0.1:$(cat "$port_file")/v1
  echo "Using the local stand-in server at $url" >&2
fi

# Run inside the tree with the root ".", so stored paths are relative to it.
(cd "$tree" && "$build/kestrum" --root . --database "$store" --url "$url")
(cd "$run_dir" && "$build/kestrum" --database "$store" --export "$run_dir/vault.zip")
echo
echo "Store: $store"
echo "Vault: $run_dir/vault.zip"

# Go's own gob reader counts what the store holds; missing items are asked for again by the
# same command.
if command -v go >/dev/null; then
  peer=$build/store_peer
  (cd "$top/tests/interop/store_peer" &&
    GO111MODULE=auto GOPROXY=off GOCACHE=$build/.gocache go build -o "$peer" .)
  echo "Read back with Go's encoding/gob:"
  "$peer" check "$store" || echo "Run the same command again to finish the missing items."
fi

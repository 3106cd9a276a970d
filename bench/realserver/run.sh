#!/usr/bin/env bash
# kestrum against a real llama.cpp server (scripts/llama_server.sh: llama-server with the tiny
# test model, one thread) with SLOTS slots of CONTEXT tokens each. For each model phase: the
# requests the server answered in it, the phase's wall time as kestrum logged it, and the
# ideal from the server's own timings: the sum of those requests' prompt and generation times
# divided by the slots, what the phase would take if every slot were busy all the time and
# nothing else took time. A request belongs to the phase during which the server logged its
# timings (its log's times count from its start, taken here as the moment it was launched).
# Usage: bench/realserver/run.sh [TREE [SLOTS [CONTEXT]]]   (defaults src/ 4 8192;
#        BENCH_BUILD overrides the build tree, build/release as scripts/run.sh builds it;
#        answers are capped at KESTRUM_MAX_ANSWER_TOKENS, 64 unless set: the tiny model never
#        ends an answer by itself)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(cd "${1:-$root/src}" && pwd)
slots=${2:-4}
context=${3:-8192}
build=${BENCH_BUILD:-$root/build/release}

"$root/scripts/bootstrap.sh"
llama=$("$root/scripts/llama_server.sh")
"$root/scripts/build.sh" "$build" -DKESTRUM_TESTS=OFF -DKESTRUM_BENCH=OFF --target kestrum \
  >/dev/null

work=$(mktemp -d)
server=
cleanup() {
  [[ -z $server ]] || { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
launched=$(date +%s.%N)
"$llama/bin/llama-server" -m "$llama/tiny.gguf" --host 127.0.0.1 --port "$port" -t 1 -tb 1 \
  -n 64 --no-webui --no-jinja --reasoning-format none -np "$slots" -c $((slots * context)) \
  >"$work/server.log" 2>&1 &
server=$!
for _ in $(seq 600); do
  [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/health") == 200 ]] && break
  sleep 0.1
done

start=$SECONDS
status=0
(cd "$tree" && KESTRUM_MAX_ANSWER_TOKENS=${KESTRUM_MAX_ANSWER_TOKENS:-64} "$build/kestrum" -r . -db "$work/s.bin" \
  -u "http://127.0.0.1:$port/v1") \
  >"$work/out" 2>"$work/err" || status=$?
echo "tree=$tree slots=$slots context=$context exit=$status run=$((SECONDS - start))s"
grep -o 'Run outcome:.*' "$work/out" || true

python3 - "$work/err" "$work/server.log" "$slots" "$launched" <<'PY'
import datetime, re, sys
err, log = open(sys.argv[1]).read(), open(sys.argv[2]).read()
slots, launched = int(sys.argv[3]), float(sys.argv[4])


def seconds(go_duration):
    units = {"h": 3600, "m": 60, "s": 1, "ms": 1e-3, "µs": 1e-6, "us": 1e-6, "ns": 1e-9}
    return sum(float(n) * units[u]
               for n, u in re.findall(r"([0-9.]+)(h|ms|m|s|µs|us|ns)", go_duration))


phases = []  # (name, start, end) in seconds since the epoch
for when, name, took in re.findall(
        r'time=(\S+) level=INFO msg="Stage complete" '
        r'stage="(Entity Summary|Phase \d: [^"]+)" duration=(\S+)', err):
    end = datetime.datetime.fromisoformat(when.replace("Z", "+00:00")).timestamp()
    phases.append((name, end - seconds(took), end))
# Each answer's timings: "M.SS.mmm.uuu I slot ... total time = T ms".
requests = [(launched + int(m) * 60 + int(s) + int(ms) / 1e3 + int(us) / 1e6, float(t) / 1e3)
            for m, s, ms, us, t in re.findall(
                r"^(\d+)\.(\d+)\.(\d+)\.(\d+) I slot .*total time = +([0-9.]+) ms", log, re.M)]
print(f"{'phase':<24} {'requests':>8} {'wall s':>8} {'ideal s':>8} {'wall/ideal':>10}")
placed = 0
for name, begin, end in phases:
    mine = [took for at, took in requests if begin - 0.05 <= at <= end + 0.05]
    placed += len(mine)
    ideal = sum(mine) / slots
    ratio = f"{(end - begin) / ideal:.2f}" if ideal > 0 else "-"
    print(f"{name:<24} {len(mine):>8} {end - begin:>8.2f} {ideal:>8.2f} {ratio:>10}")
print(f"answers in the server's log: {len(requests)}, placed in a phase: {placed}")
PY

#!/usr/bin/env bash
# One dead unit on a bus: the pace of the healthy units (the time between
# the starts of unit 1's consecutive rounds, taken as its jsonl lines arrive)
# on a bus of three units whose unit 2 gives no reply, against the same bus
# all healthy; and, for scale, the dead unit polled every round
# (unit_backoff_max_s = 0). One simulator over TCP, `ktx6-host --config`.
#   KTX6_BENCH_BUILD=build/bench bash bench/dead_unit.sh
# KTX6_BENCH_DEAD_SECONDS sets each case's run (default 60);
# KTX6_BENCH_DEAD_WARMUP leaves out the periods of its first seconds
# (default 0: the unit's detection and the backoff's climb included).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_BENCH_BUILD:-build/bench}
out=${KTX6_BENCH_OUT:-$(mktemp -d)}
sim=$build/tools/ktx6-sim/ktx6-sim
host=$build/tools/ktx6-host/ktx6-host
seconds=${KTX6_BENCH_DEAD_SECONDS:-60}
warmup=${KTX6_BENCH_DEAD_WARMUP:-0}
interval=0.5
timeout_ms=1000

# case NAME PORT CONTROL-LINE BACKOFF-MAX: unit 1's round periods, one a line.
run_case() {
  local name=$1 port=$2 control=$3 max=$4
  printf '%s\n' "$control" >"$out/$name.control"
  "$sim" --tcp "127.0.0.1:$port" --unit 1,2,3 --control "$out/$name.control" \
    >/dev/null 2>"$out/$name.sim.err" &
  local sim_pid=$!
  sleep 0.5
  cat >"$out/$name.toml" <<TOML
interval = $interval
unit_backoff_max_s = $max
[[bus]]
name = "bench"
tcp = "127.0.0.1:$port"
timeout_ms = $timeout_ms
  [[bus.unit]]
  unit = 1
  data_id = 1
  [[bus.unit]]
  unit = 2
  data_id = 2
  [[bus.unit]]
  unit = 3
  data_id = 3
TOML
  timeout -s TERM "$seconds" "$host" --config "$out/$name.toml" --output jsonl --rounds 0 \
      --log /dev/null 2>"$out/$name.err" |
    python3 -c '
import json, sys, time
start, warmup, last = time.monotonic(), float(sys.argv[1]), None
for line in sys.stdin:
    now = time.monotonic()
    if json.loads(line)["data_id"] != 1: continue
    if last is not None and last - start >= warmup: print(now - last)
    last = now
' "$warmup" >"$out/$name.periods" || true
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
}

base=$((20000 + RANDOM % 20000))
run_case healthy "$base" "" 60 &
run_case dead "$((base + 1))" "unit 2: no-reply" 60 &
run_case every "$((base + 2))" "unit 2: no-reply" 0 &
wait

summary() {
  python3 - "$@" <<'PY'
import statistics, sys
rows = []
for name in sys.argv[1:]:
    p = [float(x) for x in open(name)]
    rows.append((len(p), statistics.median(p), statistics.mean(p), max(p)))
h = rows[0]
labels = ["all healthy", "unit 2 dead, backed off (default)", "unit 2 dead, polled every round"]
for label, r in zip(labels, rows):
    print(f"| {label} | {r[0]} | {r[1]*1000:.1f} ms | {r[2]*1000:.1f} ms | {r[3]*1000:.1f} ms |"
          f" {r[1]/h[1]:.3f} | {r[2]/h[2]:.3f} |")
PY
}

echo "## One dead unit on a bus"
echo
echo "Three units over TCP (\`ktx6-sim --unit 1,2,3\`), \`interval = $interval\`, \`timeout_ms = $timeout_ms\`,"
echo "$seconds s a case (the periods of the first $warmup s left out), the three cases side by side. Period: from one of unit 1's jsonl lines to the"
echo "next (its pace, as a consumer sees it). Ratios against all healthy."
echo
echo "| bus | periods | median | mean | max | median ratio | mean ratio |"
echo "|---|---:|---:|---:|---:|---:|---:|"
summary "$out/healthy.periods" "$out/dead.periods" "$out/every.periods"
echo
echo "Unit 2's lines on standard error (backed off):"
echo
grep -h "unit 2" "$out/dead.err" | sed 's/^/    /' | head -5

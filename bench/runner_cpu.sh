#!/usr/bin/env bash
# The runner's own CPU per round for each output, and per record for
# `ktx6-host history`: user + system time of the process (its rusage),
# against ktx6-sim --static over TCP on the loopback with --interval 0.
#  - per round: (CPU of KTX6_BENCH_RUNNER_ROUNDS rounds (200) - CPU of one
#    round) / (rounds - 1), so that start-up (loading the plug-in, the signal
#    names) is left out; --output json, jsonl, csv with one column
#    (--signals 柜内温度) and table;
#  - per record: `ktx6-host history FILE` of KTX6_BENCH_RUNNER_RECORDS records
#    (500) written by the runner, --format jsonl (every signal) and --format
#    csv --signals 柜内温度, less the CPU of the same on a file of one record.
# Medians of KTX6_BENCH_REPS runs (5). KTX6_BENCH_BEFORE names a second build
# tree (of an older commit, configured as bench/run.sh does) whose ktx6-host
# is measured the same way, against the same simulator and files, with the
# ratio after / before.
# Run by bench/run.sh, which builds the programs first; alone:
#   KTX6_BENCH_BUILD=build/bench bash bench/runner_cpu.sh
#   KTX6_BENCH_BEFORE=build/bench-main KTX6_BENCH_BUILD=build/bench bash bench/runner_cpu.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_BENCH_BUILD:-build/bench}
before=${KTX6_BENCH_BEFORE:-}
out=${KTX6_BENCH_OUT:-$(mktemp -d)}
reps=${KTX6_BENCH_REPS:-5}
rounds=${KTX6_BENCH_RUNNER_ROUNDS:-200}
records=${KTX6_BENCH_RUNNER_RECORDS:-500}
mkdir -p "$out"
sim=$build/tools/ktx6-sim/ktx6-sim
host=$build/tools/ktx6-host/ktx6-host
hosts=("$host")
[ -n "$before" ] && hosts=("$before/tools/ktx6-host/ktx6-host" "$host")
for tool in "$sim" "${hosts[@]}"; do
  [ -x "$tool" ] || { echo "runner_cpu.sh: $tool is not built (run bench/run.sh)" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "runner_cpu.sh: sqlite3 is missing (scripts/setup.sh --with checks)" >&2; exit 1; }

"$sim" --tcp 127.0.0.1:0 --static --seed 1 >"$out/sim.out" 2>"$out/sim.err" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$out/sim.out" ] && break; sleep 0.05; done
port=$(head -n 1 "$out/sim.out")

# cpu COMMAND...: the seconds of CPU (user + system) the command took, from
# its rusage (microseconds; /usr/bin/time rounds to 10 ms).
cpu() {
  python3 - "$out/host.err" "$@" <<'PY'
import resource, subprocess, sys
with open(sys.argv[1], "ab") as err:
    subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=err, check=True)
r = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{r.ru_utime + r.ru_stime:.6f}")
PY
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# per_round HOST OUTPUT-OPTIONS...: ms of CPU per round, the median of the runs.
per_round() {
  local h=$1
  shift
  for _ in $(seq "$reps"); do
    local many one
    many=$(cpu "$h" --tcp "127.0.0.1:$port" --rounds "$rounds" --interval 0 --log /dev/null "$@")
    one=$(cpu "$h" --tcp "127.0.0.1:$port" --rounds 1 --interval 0 --log /dev/null "$@")
    awk -v m="$many" -v o="$one" -v n="$rounds" 'BEGIN { printf "%.3f\n", (m - o) * 1000 / (n - 1) }'
  done | median
}

# The history files, written once by the build measured: both read the same.
make_history() {
  local db=$1 n=$2
  rm -f "$db" "$db-wal" "$db-shm"
  "$host" --tcp "127.0.0.1:$port" --rounds "$n" --interval 0 --history "$db" --output json \
    --log /dev/null >/dev/null 2>>"$out/host.err"
}
make_history "$out/many.db" "$records"
make_history "$out/one.db" 1
stored=$(sqlite3 "$out/many.db" 'SELECT count(*) FROM device_history' 2>/dev/null || echo "$records")

# per_record HOST HISTORY-OPTIONS...: ms of CPU per record decoded, the median.
per_record() {
  local h=$1
  shift
  for _ in $(seq "$reps"); do
    local many one
    many=$(cpu "$h" history "$out/many.db" "$@")
    one=$(cpu "$h" history "$out/one.db" "$@")
    awk -v m="$many" -v o="$one" -v n="$stored" 'BEGIN { printf "%.3f\n", (m - o) * 1000 / (n - 1) }'
  done | median
}

# row LABEL MEASURE ARGS...: one line of the table, for each host measured.
row() {
  local label=$1 measure=$2
  shift 2
  local line="| $label |" figures=()
  for h in "${hosts[@]}"; do
    figures+=("$($measure "$h" "$@")")
    line+=" ${figures[-1]} |"
  done
  if ((${#figures[@]} == 2)); then
    line+=" $(awk -v a="${figures[1]}" -v b="${figures[0]}" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }') |"
  fi
  echo "$line"
}

echo "## The runner's CPU per round and per history record"
echo
echo "$reps runs each, medians; $rounds rounds, $stored records (ktx6-sim --static, TCP on the loopback)."
echo
if [ -n "$before" ]; then
  echo "| ms of CPU | before | after | after / before |"
  echo "|---|---|---|---|"
else
  echo "| ms of CPU | ktx6-host |"
  echo "|---|---|"
fi
row "per round, --output json" per_round --output json
row "per round, --output jsonl" per_round --output jsonl
row "per round, --output csv --signals 柜内温度" per_round --output csv --signals 柜内温度
row "per round, --output table" per_round --output table
row "per record, history --format jsonl" per_record --format jsonl
row "per record, history --format csv --signals 柜内温度" per_record --format csv --signals 柜内温度

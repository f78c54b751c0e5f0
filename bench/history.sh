#!/usr/bin/env bash
# The history on disk and what keeping it bounded costs:
#  - bytes per record in a real file: ktx6-host --tcp against ktx6-sim,
#    KTX6_BENCH_HISTORY_ROUNDS rounds (5000) with --interval 0, read back with
#    the sqlite3 shell (pages by table and index from dbstat) and the file's
#    size; then the same with --history-max-size 20M, twice as many rounds,
#    the file at its cap;
#  - bench/history_bench: a save, the size query and the prune steps on a
#    file of 20,000 records, medians of KTX6_BENCH_REPS repetitions (5).
# Run by bench/run.sh, which builds the programs first; alone:
#   KTX6_BENCH_BUILD=build/bench bash bench/history.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_BENCH_BUILD:-build/bench}
out=${KTX6_BENCH_OUT:-$(mktemp -d)}
reps=${KTX6_BENCH_REPS:-5}
rounds=${KTX6_BENCH_HISTORY_ROUNDS:-5000}
mkdir -p "$out"
bench=$build/bench/history_bench
sim=$build/tools/ktx6-sim/ktx6-sim
host=$build/tools/ktx6-host/ktx6-host
for tool in "$bench" "$sim" "$host"; do
  [ -x "$tool" ] || { echo "history.sh: $tool is not built (run bench/run.sh)" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "history.sh: sqlite3 is missing (scripts/setup.sh --with checks)" >&2; exit 1; }

"$sim" --tcp 127.0.0.1:0 --static --seed 1 >"$out/sim.out" 2>"$out/sim.err" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$out/sim.out" ] && break; sleep 0.05; done
port=$(head -n 1 "$out/sim.out")

# run DB ROUNDS [OPTIONS...]: the runner's rounds into DB, which is made anew.
run() {
  local db=$1 n=$2
  shift 2
  rm -f "$db" "$db-wal" "$db-shm"
  "$host" --tcp "127.0.0.1:$port" --rounds "$n" --interval 0 --history "$db" \
    --output jsonl --log /dev/null "$@" >/dev/null 2>>"$out/host.err"
}
run "$out/plain.db" "$rounds"
cap=20M
run "$out/capped.db" $((rounds * 2)) --history-max-size "$cap"

rows() { sqlite3 "$1" 'SELECT count(*) FROM device_history'; }
size() { stat -c %s "$1"; }
plain_rows=$(rows "$out/plain.db")
plain_size=$(size "$out/plain.db")
capped_rows=$(rows "$out/capped.db")
capped_size=$(size "$out/capped.db")
per_row=$((plain_size / plain_rows))
capped_per_row=$((capped_size / capped_rows))

echo "## The history on disk"
echo
echo "| file | records | bytes | bytes per record |"
echo "|---|---:|---:|---:|"
echo "| $rounds rounds, no bound | $plain_rows | $plain_size | $per_row |"
echo "| $((rounds * 2)) rounds, --history-max-size $cap | $capped_rows | $capped_size | $capped_per_row |"
echo
echo "Pages of the unbounded file, by table and index (dbstat):"
echo
echo "| b-tree | pages | bytes | bytes per record |"
echo "|---|---:|---:|---:|"
sqlite3 -separator ' ' "$out/plain.db" \
  "SELECT name, count(*), sum(pgsize) FROM dbstat GROUP BY name ORDER BY 3 DESC" |
  while read -r name pages bytes; do
    echo "| $name | $pages | $bytes | $((bytes / plain_rows)) |"
  done
echo
# One unit: a record per interval.
for interval in 1 10 60; do
  echo "- at ${interval} s: $(awk -v b="$per_row" -v s="$interval" 'BEGIN { printf "%.1f MB a day, %.0f MB a week", b * 86400 / s / 1e6, b * 604800 / s / 1e6 }')"
done
echo

TMPDIR=$build "$bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_color=false >"$out/history_bench.txt" 2>&1
# name -> median wall time and CPU time, in us (console columns: name, time,
# unit, CPU time, unit, iterations).
median() {
  awk -v n="$1_median" '$1 == n {
      f = $3 == "ms" ? 1000 : $3 == "ns" ? 0.001 : 1
      printf "%.1f %.1f\n", $2 * f, $4 * f; found = 1 }
    END { if (!found) { print "history.sh: no " n " in the benchmark output" > "/dev/stderr"; exit 1 } }' \
    "$out/history_bench.txt"
}
read -r save_wall _ < <(median BM_Save)
echo "## Saving and pruning, a file of 20,000 records"
echo
echo "| operation | wall (median) | CPU (median) | wall, saves |"
echo "|---|---:|---:|---:|"
row() {
  local wall cpu
  read -r wall cpu < <(median "$1")
  echo "| $2 | $wall us | $cpu us | $(awk -v a="$wall" -v b="$save_wall" 'BEGIN { printf "%.1f", a / b }') |"
}
row BM_Save "a round's save"
row BM_UsedBytes "the size query (after every save with a size bound)"
for n in 1 32 256; do
  row "BM_PruneOldest/$n" "size bound, a step of $n (the oldest)"
  row "BM_PruneBefore/$n" "age bound, a step of $n (before the cutoff, earliest first)"
done
row "BM_WholeBacklog/iterations:3" "a backlog of 10,000 records in one statement"

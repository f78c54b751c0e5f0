#!/usr/bin/env bash
# Peers side by side against the same paced simulator, in one run: the
# runner's round against what a user would otherwise use to read the same
# blocks, a mbpoll script (one invocation per block, as mbpoll works) and a
# pymodbus client reading them all over one connection. Round time and CPU
# time per round, and their ratios to the runner's.
# Run by bench/run.sh, which builds the programs first; alone:
#   KTX6_BENCH_BUILD=build/bench bash bench/peers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/paced.sh

baud=${KTX6_BENCH_PEERS_BAUD:-115200}
rounds=${KTX6_BENCH_PEERS_ROUNDS:-10}
mbpoll_rounds=${KTX6_BENCH_PEERS_MBPOLL_ROUNDS:-3}

# The peers come from Debian; only this section needs them.
need_packages mbpoll python3-pymodbus python3-serial python3-serial-asyncio

start_sim "$baud"

# --- the runner: round time from its own counters; CPU per round from a run
# of N rounds less a run of one (start-up, plug-in loading and the first
# round's set-up cancel out) -----------------------------------------------
host_args=(--serial "$pty" --baud "$baud" --interval 0 --output json --stats --log /dev/null)
cpu_of "$out/peers.host.cpu1" "$host" "${host_args[@]}" --rounds 1 \
  >"$out/peers.host.1.json" 2>"$out/peers.host.1.err"
cpu_of "$out/peers.host.cpun" "$host" "${host_args[@]}" --rounds "$rounds" \
  >"$out/peers.host.$rounds.json" 2>"$out/peers.host.$rounds.err"
host_round=$(stat_of round_ms_median <"$out/peers.host.$rounds.err")
host_cpu=$(awk -v a="$(cat "$out/peers.host.cpun")" -v b="$(cat "$out/peers.host.cpu1")" -v n="$rounds" \
  'BEGIN { printf "%.3f", 1000 * (a - b) / (n - 1) }')

# --- mbpoll: a round is one invocation per block ----------------------------
# One round: the plan's blocks, one mbpoll call each, every value checked there.
mbpoll_rounds_run() {
  local r first count t0 t1
  : >"$out/peers.mbpoll.times"
  for ((r = 0; r < mbpoll_rounds; r++)); do
    t0=$(date +%s%N)
    while read -r first count; do
      mbpoll -m rtu -a 1 -b "$baud" -P none -t 4:hex -0 -r "$first" -c "$count" -1 -o 1 "$pty" \
        >"$out/peers.mbpoll.txt" 2>&1 ||
        { echo "peers: mbpoll failed on block $first+$count: $(tail -n2 "$out/peers.mbpoll.txt")" >&2; exit 1; }
      [ "$(grep -c '^\[' "$out/peers.mbpoll.txt")" -eq "$count" ] ||
        { echo "peers: mbpoll read the wrong count of block $first+$count" >&2; exit 1; }
    done <"$plan_file"
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000)) >>"$out/peers.mbpoll.times"
  done
}
export baud pty out plan_file mbpoll_rounds
cpu_of "$out/peers.mbpoll.cpu" bash -c "$(declare -f mbpoll_rounds_run); mbpoll_rounds_run"
mbpoll_round_ms=$(awk '{ print $1 / 1000 }' "$out/peers.mbpoll.times" | median)
mbpoll_cpu=$(awk -v c="$(cat "$out/peers.mbpoll.cpu")" -v n="$mbpoll_rounds" 'BEGIN { printf "%.3f", 1000 * c / n }')

# --- pymodbus: one connection, every block of every round --------------------
cpu_of "$out/peers.pymodbus.cpu" "$python" bench/peer_pymodbus.py "$pty" "$baud" "$rounds" "$plan_file" >"$out/peers.pymodbus.txt"
py_round_ms=$(awk '{ print 1000 * $1 }' "$out/peers.pymodbus.txt" | median)
py_cpu=$(awk '{ print 1000 * $2 }' "$out/peers.pymodbus.txt" | median)
stop_sim

floor=$(floor_ms "$baud")
mbpoll_version=$(dpkg-query -W -f='${Version}' mbpoll)
py_version=$("$python" -c 'import pymodbus; print(pymodbus.__version__)')

echo "## Peers"
echo
echo "The paced simulator at $baud baud 8N1 (floor $floor ms a round); every peer reads the"
echo "$(wc -l <"$plan_file") blocks of a round from it. Runner: median of $rounds rounds, CPU (user + system) of"
echo "$rounds rounds less 1 round, over $((rounds - 1)). mbpoll $mbpoll_version: one invocation per block,"
echo "$mbpoll_rounds rounds, median wall time, CPU over all. pymodbus $py_version (python3 $("$python" -c 'import platform; print(platform.python_version())')): one"
echo "ModbusSerialClient, one connection, $rounds rounds, medians of each round's wall and process time."
echo
echo "| master | round (median) | round / floor | CPU per round | round / runner's | CPU / runner's |"
echo "|---|---:|---:|---:|---:|---:|"
row() {
  awk -v name="$1" -v r="$2" -v c="$3" -v f="$floor" -v hr="$host_round" -v hc="$host_cpu" 'BEGIN {
    printf "| %s | %.1f ms | %.3f | %.2f ms | %.2f | %.1f |\n", name, r, r / f, c, r / hr, c / hc }'
}
row "ktx6-host" "$host_round" "$host_cpu"
row "mbpoll, one call per block" "$mbpoll_round_ms" "$mbpoll_cpu"
row "pymodbus, one connection" "$py_round_ms" "$py_cpu"
echo
echo "Raw output: $out"

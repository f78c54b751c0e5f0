#!/usr/bin/env bash
# Many devices on one bus: the runner polling 1, 2, 4, 8 and 16 instruments
# (--unit 1,2,...) on one paced line, their rounds in turn. Time of a pass over
# all devices and the runner's CPU time per pass, against the line floor.
# Run by bench/run.sh, which builds the programs first; alone:
#   KTX6_BENCH_BUILD=build/bench bash bench/many_devices.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/paced.sh

baud=${KTX6_BENCH_MANY_BAUD:-115200}
passes=${KTX6_BENCH_MANY_PASSES:-4}
counts=(1 2 4 8 16)
floor=$(floor_ms "$baud")

echo "## Many devices on one bus"
echo
echo "The paced simulator at $baud baud 8N1 answering units 1..16, the runner with \`--unit 1,...,N\`."
echo "Pass: every device's round in turn, the median of the runner's own round times summed over"
echo "the devices, and its \`cycle_ms_median\` (the whole pass, with each device's snapshot and"
echo "output; N = 1 has no pass line and shows its round). CPU: user + system of $passes passes less"
echo "1 pass, over $((passes - 1)). Floor: N x $floor ms."
echo
echo "| devices | pass (sum of rounds) | pass (whole) | / floor | per device | CPU per pass | CPU per device |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
start_sim "$baud" --unit "$(seq -s, 1 16)"
for n in "${counts[@]}"; do
  units=$(seq -s, 1 "$n")
  args=(--serial "$pty" --baud "$baud" --unit "$units" --interval 0 --output json --stats --log /dev/null)
  cpu_of "$out/many.$n.cpu1" "$host" "${args[@]}" --rounds 1 >"$out/many.$n.1.json" 2>"$out/many.$n.1.err"
  cpu_of "$out/many.$n.cpun" "$host" "${args[@]}" --rounds "$passes" \
    >"$out/many.$n.json" 2>"$out/many.$n.err"
  lines=$(wc -l <"$out/many.$n.json")
  [ "$lines" -eq $((n * passes)) ] ||
    { echo "many_devices: $n devices: $lines snapshot lines, not $((n * passes))" >&2; exit 1; }
  sum=$(grep -o '"round_ms_median":[0-9.]*' "$out/many.$n.err" | cut -d: -f2 | awk '{ s += $1 } END { print s }')
  whole=$(stat_of cycle_ms_median <"$out/many.$n.err" || true)
  [ -n "$whole" ] || whole=$sum
  awk -v n="$n" -v s="$sum" -v w="$whole" -v f="$floor" -v a="$(cat "$out/many.$n.cpun")" \
      -v b="$(cat "$out/many.$n.cpu1")" -v p="$passes" 'BEGIN {
    c = 1000 * (a - b) / (p - 1)
    printf "| %d | %.1f ms | %.1f ms | %.3f | %.1f ms | %.2f ms | %.2f ms |\n",
      n, s, w, w / (n * f), w / n, c, c / n }'
done
stop_sim
echo
echo "Raw output: $out"

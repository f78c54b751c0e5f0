#!/usr/bin/env bash
# The wire floor: rounds through the runner against the paced simulator on a
# pseudo-terminal at 9600, 19200 and 115200 baud (8N1), their median against
# the time the bytes and silences of a round take on the line.
# Run by bench/run.sh, which builds the programs first; alone:
#   KTX6_BENCH_BUILD=build/bench bash bench/wire.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/paced.sh

# Rounds per speed: a round at 9600 baud is 5.3 s of wire.
declare -A rounds=([9600]=${KTX6_BENCH_WIRE_9600:-3} [19200]=${KTX6_BENCH_WIRE_19200:-5}
                   [115200]=${KTX6_BENCH_WIRE_115200:-20})
speeds=(9600 19200 115200)

# One run of the runner; prints its median round time in ms.
runner_rounds() {
  local baud=$1 n=$2 tag=$3
  "$host" --serial "$pty" --baud "$baud" --rounds "$n" --interval 0 --output json --stats \
    --log /dev/null >"$out/$tag.json" 2>"$out/$tag.err"
  stat_of round_ms_median <"$out/$tag.err"
}

declare -A measured unpaced
for b in "${speeds[@]}"; do
  start_sim "$b"
  measured[$b]=$(runner_rounds "$b" "${rounds[$b]}" "wire.$b")
  stop_sim
done
# The same at 115200 with no pacing: what the pty and both programs cost with no wire.
"$sim" --pty --baud 115200 --static --seed 1 >"$out/sim.unpaced" 2>&1 &
sim_pid=$!
pty=$(first_line "$out/sim.unpaced")
unpaced=$(runner_rounds 115200 20 wire.unpaced)
stop_sim
# And over TCP on the loopback: no line, no silences, no pty; what is left is
# the runner and the simulator themselves.
"$sim" --tcp 127.0.0.1:0 --static --seed 1 >"$out/sim.tcp" 2>&1 &
sim_pid=$!
port=$(first_line "$out/sim.tcp")
"$host" --tcp "127.0.0.1:$port" --rounds 50 --interval 0 --output json --stats --log /dev/null \
  >"$out/wire.tcp.json" 2>"$out/wire.tcp.err"
tcp=$(stat_of round_ms_median <"$out/wire.tcp.err")
stop_sim

blocks=$(wc -l <"$plan_file")
regs=$(awk '{ s += $2 } END { print s }' "$plan_file")
req=$((8 * blocks))
rep=$(awk '{ s += 5 + 2 * $2 } END { print s }' "$plan_file")

echo "## Wire floor"
echo
echo "One round: $blocks reads, $regs registers. Bytes on the line: requests $blocks x 8 = $req,"
echo "replies $blocks x 5 + 2 x $regs = $rep; $bits bits a character (8N1); $((2 * blocks)) silences"
echo "of 3.5 characters (1.75 ms above 19200 baud)."
echo
echo "| baud | character | silence | bytes x bits / baud | + silences | floor | rounds | measured (median) | measured / floor |"
echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for b in "${speeds[@]}"; do
  f=$(floor_ms "$b")
  awk -v b="$b" -v bits="$bits" -v bytes=$((req + rep)) -v n=$((2 * blocks)) -v f="$f" \
      -v r="${rounds[$b]}" -v m="${measured[$b]}" 'BEGIN {
    ch = bits * 1000 / b; sil = b > 19200 ? 1.75 : 3.5 * ch
    printf "| %d | %.4f ms | %.4f ms | %d x %d / %d = %.1f ms | %d x %.4f = %.1f ms | %.1f ms | %d | %.1f ms | %.3f |\n",
      b, ch, sil, bytes, bits, b, bytes * ch, n, sil, n * sil, f, r, m, m / f }'
done
echo
silences=$(awk -v n="$blocks" 'BEGIN { printf "%.1f", n * 1.75 }')
echo "Without pacing at 115200 baud (the pty moves bytes at once), a round takes $unpaced ms, of which"
echo "the runner's own $blocks silences before each request are $silences ms: the rest,"
echo "$(awk -v u="$unpaced" -v s="$silences" -v n="$blocks" 'BEGIN { printf "%.1f ms (%.0f us a request)", u - s, 1000 * (u - s) / n }'),"
echo "is the pseudo-terminal's two hops, the simulator and the runner together, with no wire."
echo "Over TCP on the loopback (no pty, no silences) a round takes $tcp ms: the runner's and the"
echo "simulator's own share of a round."
echo
echo "Raw output: $out"

#!/usr/bin/env bash
# What --mqtt costs: against a mosquitto of its own on the loopback,
#  - bench/mqtt_bench: the round (in-memory replies) and its 801 text, then
#    the runner's publish step, per round; the process's CPU per round; the
#    time from the end of a round to the snapshot's arrival at a subscriber
#    in another process (median, p99); with no MQTT, QoS 0 and QoS 1, in
#    turn, KTX6_BENCH_REPS times (5);
#  - the runner itself against the simulator over TCP: its CPU per round
#    with and without --mqtt.
# Run by bench/run.sh, which builds the programs first; alone:
#   KTX6_BENCH_BUILD=build/bench bash bench/mqtt.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_BENCH_BUILD:-build/bench}
out=${KTX6_BENCH_OUT:-$(mktemp -d)}
reps=${KTX6_BENCH_REPS:-5}
rounds=${KTX6_BENCH_MQTT_ROUNDS:-400}
interval_ms=${KTX6_BENCH_MQTT_INTERVAL_MS:-25}
mkdir -p "$out"
bench=$build/bench/mqtt_bench
sim=$build/tools/ktx6-sim/ktx6-sim
host=$build/tools/ktx6-host/ktx6-host
for tool in "$bench" "$sim" "$host"; do
  [ -x "$tool" ] || { echo "mqtt.sh: $tool is not built (run bench/run.sh)" >&2; exit 1; }
done
broker_bin=$(command -v mosquitto || echo /usr/sbin/mosquitto)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
conf=$out/mosquitto.conf
printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n' "$port" >"$conf"
"$broker_bin" -c "$conf" >"$out/mosquitto.log" 2>&1 &
broker_pid=$!
sim_pid=
cleanup() {
  kill "$broker_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

: >"$out/mqtt_bench.jsonl"
for _ in $(seq "$reps"); do
  for mode in none qos0 qos1; do
    "$bench" "$port" "$mode" "$rounds" "$interval_ms" >>"$out/mqtt_bench.jsonl"
  done
done

# Median over the repetitions of one member for one mode.
med() {
  jq -s --arg m "$1" --arg k "$2" \
    '[.[] | select(.mode == $m) | .[$k]] | sort | .[(length - 1) / 2 | floor]' "$out/mqtt_bench.jsonl"
}

# The runner's own CPU (user + system, from the kernel's account of the
# child) for a run of N rounds back to back over TCP.
"$sim" --tcp 127.0.0.1:0 --static --seed 1 >"$out/sim.tcp" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -s "$out/sim.tcp" ] && break; sleep 0.05; done
sim_port=$(head -n1 "$out/sim.tcp")
runner_cpu() {
  python3 - "$host" "$@" <<'PY'
import resource, subprocess, sys
r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(u.ru_utime + u.ru_stime, r.returncode)
PY
}
host_rounds=200
: >"$out/runner_cpu.txt"
for _ in $(seq "$reps"); do
  for with in no yes; do
    args=(--tcp "127.0.0.1:$sim_port" --rounds "$host_rounds" --interval 0 --output json --log /dev/null)
    [ "$with" = yes ] && args+=(--mqtt "mqtt://127.0.0.1:$port" --mqtt-outbox "$out/outbox.db")
    echo "$with $(runner_cpu "${args[@]}")" >>"$out/runner_cpu.txt"
  done
done
runner_med() {
  awk -v w="$1" -v n="$host_rounds" '$1 == w { print $2 * 1e6 / n }' "$out/runner_cpu.txt" | sort -n |
    awk '{ v[NR] = $1 } END { printf "%.0f", v[int((NR + 1) / 2)] }'
}

bytes=$(med qos0 snapshot_bytes)
echo "## MQTT"
echo
echo "Against mosquitto $("$broker_bin" -h 2>/dev/null | head -n1 | awk '{ print $3 }') on the loopback; $rounds rounds ${interval_ms} ms apart per run,"
echo "medians of $reps runs. The round is the plug-in's (in-memory replies, no link) with the 801 text"
echo "fetched as the runner does each round ($bytes bytes). The publish step is what the polling thread"
echo "adds with --mqtt: the 801 text and a status record handed to the forwarder's queue. The envelope"
echo "(the text parsed, written again with UTF-8 as it is) is made on the forwarder's thread, only for"
echo "the snapshot that goes out; the process's CPU includes it, the forwarder's threads and libmosquitto's."
echo
echo "| | no MQTT | QoS 0 | QoS 1 |"
echo "|---|---:|---:|---:|"
echo "| round + 801, polling thread CPU (median) | $(med none round_cpu_us_median) us | $(med qos0 round_cpu_us_median) us | $(med qos1 round_cpu_us_median) us |"
echo "| publish step, polling thread CPU (median) | - | $(med qos0 publish_cpu_us_median) us | $(med qos1 publish_cpu_us_median) us |"
echo "| publish step, polling thread CPU (p99) | - | $(med qos0 publish_cpu_us_p99) us | $(med qos1 publish_cpu_us_p99) us |"
echo "| one envelope made from the 801 text (forwarder thread, median) | - | $(med qos0 envelope_cpu_us) us | $(med qos1 envelope_cpu_us) us |"
echo "| process CPU per round, every thread | $(med none process_cpu_us_per_round) us | $(med qos0 process_cpu_us_per_round) us | $(med qos1 process_cpu_us_per_round) us |"
echo "| end of round to arrival at the subscriber (median) | - | $(med qos0 latency_ms_median) ms | $(med qos1 latency_ms_median) ms |"
echo "| end of round to arrival at the subscriber (p99) | - | $(med qos0 latency_ms_p99) ms | $(med qos1 latency_ms_p99) ms |"
echo "| snapshots arrived of $rounds | - | $(med qos0 arrived) | $(med qos1 arrived) |"
echo
echo "The runner, ktx6-host --tcp against ktx6-sim on the loopback, $host_rounds rounds back to back, its"
echo "CPU (user + system) per round, median of $reps runs: $(runner_med no) us without --mqtt,"
echo "$(runner_med yes) us with --mqtt (QoS 0)."
echo
echo "Raw output: $out"

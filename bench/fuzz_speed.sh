#!/usr/bin/env bash
# Executions per second of the fuzz targets: each target alone on a core of
# its own, for KTX6_BENCH_FUZZ_SECONDS (default 30) from a copy of its corpus
# in fuzz/corpus/, read from libFuzzer's final statistics
# (stat::average_exec_per_sec). The targets run as many at a time as there
# are cores in KTX6_BENCH_CPUS (default: the cores this shell may use), one
# to a core; `fuzz_frames`, a harness without system calls or SQLite, tells
# how loaded the machine was. Then the coverage each corpus reaches
# (-runs=0: cov is edges, ft the features libFuzzer counts, both the
# harness's own included; "code" the edges in the code under test, the
# repository's outside fuzz/, tests/ and the stand-in's host/src/, from
# -print_coverage=1), the figures to compare when a harness changes. The
# stand-in's part that fuzz_frames tests is in host/src/ too: its cov and ft
# tell for it.
#
# Beside the rate, which depends on what the fuzzer makes of the inputs, a
# fixed load: the CPU time (user and system) of each seed of the corpus run
# KTX6_BENCH_REPLAY_RUNS times (default 100) on its own, in microseconds an
# execution, start-up included.
#
# KTX6_FUZZ_BUILD may name several build trees (say, one of the commit
# before a change and one after): each repetition runs every tree in turn,
# so that all of them see the same machine, and the table gives the median
# of KTX6_BENCH_REPS repetitions (default 3) per tree and the ratio of the
# last tree to the first.
#   bash bench/fuzz_speed.sh                       targets of build/fuzz
#   KTX6_FUZZ_BUILD="old/fuzz build/fuzz" KTX6_BENCH_CPUS="4 5 6" bash bench/fuzz_speed.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
read -r -a builds <<<"${KTX6_FUZZ_BUILD:-build/fuzz}"
seconds=${KTX6_BENCH_FUZZ_SECONDS:-30}
reps=${KTX6_BENCH_REPS:-3}
replay=${KTX6_BENCH_REPLAY_RUNS:-100}
out=${KTX6_BENCH_OUT:-$(mktemp -d)}
mkdir -p "$out"
if [ -n "${KTX6_BENCH_CPUS:-}" ]; then
  read -r -a cpus <<<"$KTX6_BENCH_CPUS"
else
  # The shell's own affinity, as taskset -c gives it ("4-14" or "0,2,5-7").
  mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
    awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }')
fi
if (($#)); then targets=("$@"); else mapfile -t targets < <(ls fuzz/corpus); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target of build tree $1 on core $3; its log in $4.
run_one() {
  local build=$1 t=$2 cpu=$3 log=$4 corpus=$work/corpus.$cpu
  rm -rf "$corpus" && mkdir -p "$corpus"
  cp fuzz/corpus/"$t"/* "$corpus/" 2>/dev/null || true
  TIMEFORMAT='%3U %3S'
  { time taskset -c "$cpu" "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 "$corpus" >"$log" 2>&1 || echo "exit $?" >>"$log"; } 2>"$log.cpu"
}

# Every target of one tree, one to a free core.
run_tree() {
  local b=$1 rep=$2 t cpu c
  for t in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= ${#cpus[@]})); do wait -n || true; done
    for c in "${cpus[@]}"; do
      [ -e "$work/cpu.$c" ] || { cpu=$c; break; }
    done
    touch "$work/cpu.$cpu"
    { run_one "${builds[$b]}" "$t" "$cpu" "$out/$b.$rep.$t.log"; rm -f "$work/cpu.$cpu"; } &
  done
  wait
}

# The seeds of one target, each run `replay` times, on core $3: CPU µs a run.
replay_one() {
  local exe=$1 t=$2 cpu=$3 log=$4 seeds
  seeds=(fuzz/corpus/"$t"/*)
  TIMEFORMAT='%3U %3S'
  { time taskset -c "$cpu" "$exe" -runs="$replay" "${seeds[@]}" >/dev/null 2>&1; } 2>"$log.cpu"
  awk -v n=$((${#seeds[@]} * replay)) '{ printf "%.0f\n", ($1 + $2) * 1e6 / n }' "$log.cpu" >"$log"
}

replay_tree() {
  local b=$1 rep=$2 t cpu c
  for t in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= ${#cpus[@]})); do wait -n || true; done
    for c in "${cpus[@]}"; do
      [ -e "$work/cpu.$c" ] || { cpu=$c; break; }
    done
    touch "$work/cpu.$cpu"
    { replay_one "${builds[$b]}/fuzz/$t" "$t" "$cpu" "$out/$b.$rep.$t.replay"
      rm -f "$work/cpu.$cpu"; } &
  done
  wait
}

rate_of() { sed -n 's/^stat::average_exec_per_sec: *//p' "$1" | tail -1; }
# Executions per second of the process's own CPU time: on a shared machine
# a core is not always the target's alone, and this leaves out the time
# another process had it.
cpu_rate_of() {
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -1)
  awk -v n="${runs:-0}" '{ printf "%.0f\n", n / ($1 + $2) }' "$1.cpu"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "?" }'; }

# The coverage of the seed corpus alone, replayed once: "cov ft code".
coverage() {
  local exe=$1 t=$2 log=$3
  "$exe" -runs=0 -print_coverage=1 fuzz/corpus/"$t" >"$log" 2>&1 || true
  python3 - "$log" <<'PY'
import os, re, sys
# COVERED_FUNC: hits: H edges: COVERED/ALL NAME... FILE:LINE; FILE may go
# through the build tree with "..", so it is normalised first.
cov = ft = "?"
code = 0
for line in open(sys.argv[1], errors="replace"):
    m = re.search(r"INITED cov: (\d+) ft: (\d+)", line)
    if m:
        cov, ft = m.groups()
    m = re.match(r"COVERED_FUNC: hits: \d+ edges: (\d+)/\d+ .* (\S+):\d+$", line)
    if not m:
        continue
    path = os.path.normpath(m.group(2))
    if not path.startswith("/usr/") and not re.search(r"/(fuzz|tests|host/src)/[^/]+(/[^/]+)?$", path):
        code += int(m.group(1))
print(cov, ft, code)
PY
}

echo "## Fuzz targets: executions per second"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)" \
  "on $(nproc) threads; ${seconds} s each, ${#cpus[@]} at a time on cores ${cpus[*]};" \
  "median of $reps"
for ((rep = 1; rep <= reps; rep++)); do
  for b in "${!builds[@]}"; do run_tree "$b" "$rep"; done
  for b in "${!builds[@]}"; do replay_tree "$b" "$rep"; done
done
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
for b in "${!builds[@]}"; do echo "- tree $b: ${builds[$b]}"; done
echo
head="| target |"
rule="|---|"
for b in "${!builds[@]}"; do
  head+=" tree $b /s | /CPU s | µs a seed run | cov ft code |"
  rule+="---|---|---|---|"
done
((${#builds[@]} > 1)) && head+=" ratio /s | ratio /CPU s | ratio µs |" && rule+="---|---|---|"
echo "$head outcome |"
echo "$rule---|"
for t in "${targets[@]}"; do
  row="| \`$t\` |"
  outcome=ok
  first=""
  for b in "${!builds[@]}"; do
    rate=$(for ((rep = 1; rep <= reps; rep++)); do rate_of "$out/$b.$rep.$t.log"; done | median)
    crate=$(for ((rep = 1; rep <= reps; rep++)); do cpu_rate_of "$out/$b.$rep.$t.log"; done | median)
    us=$(for ((rep = 1; rep <= reps; rep++)); do cat "$out/$b.$rep.$t.replay"; done | median)
    [ -z "$first" ] && first=$rate && first_c=$crate && first_us=$us
    row+=" $rate | $crate | $us | $(coverage "${builds[$b]}/fuzz/$t" "$t" "$out/$b.$t.cov.log") |"
    if grep -q '^exit ' "$out/$b".*".$t.log"; then outcome="failed (tree $b)"; fi
  done
  if ((${#builds[@]} > 1)); then
    for pair in "$first $rate" "$first_c $crate" "$first_us $us"; do
      row+=" $(awk -v p="$pair" 'BEGIN { split(p, v, " "); printf "%.2f", v[2] / v[1] }') |"
    done
  fi
  echo "$row $outcome |"
done

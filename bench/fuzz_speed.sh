#!/usr/bin/env bash
# Executions per second of the fuzz targets: each target alone on a core of
# its own, for KTX6_BENCH_FUZZ_SECONDS (default 30) from a copy of its corpus
# in fuzz/corpus/, read from libFuzzer's final statistics
# (stat::average_exec_per_sec). The targets run as many at a time as there
# are cores in KTX6_BENCH_CPUS (default: the cores this shell may use), one
# to a core; `fuzz_frames`, a harness without system calls or SQLite, tells
# how loaded the machine was. Then the coverage each corpus reaches
# (-runs=0: cov is edges, ft the features libFuzzer counts, both the
# harness's own included; "code" the edges in the repository's code outside
# fuzz/ and tests/, from -print_coverage=1), the figures to compare when a
# harness changes.
#   bash bench/fuzz_speed.sh                       targets of build/fuzz
#   KTX6_FUZZ_BUILD=dir KTX6_BENCH_CPUS="4 5 6" bash bench/fuzz_speed.sh [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_FUZZ_BUILD:-build/fuzz}
seconds=${KTX6_BENCH_FUZZ_SECONDS:-30}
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

# One target on one core; its log in $out/NAME.log.
run_one() {
  local t=$1 cpu=$2
  mkdir -p "$work/$t"
  cp fuzz/corpus/"$t"/* "$work/$t/" 2>/dev/null || true
  taskset -c "$cpu" "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
    -print_final_stats=1 "$work/$t" >"$out/$t.log" 2>&1 || echo "exit $?" >>"$out/$t.log"
}

echo "## Fuzz targets: executions per second"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)" \
  "on $(nproc) threads; ${seconds} s each, ${#cpus[@]} at a time on cores ${cpus[*]}"
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= ${#cpus[@]})); do wait -n || true; done
  # The core of a target that ended is free again: take the first one that
  # no running target holds.
  for c in "${cpus[@]}"; do
    [ -e "$work/cpu.$c" ] || { cpu=$c; break; }
  done
  touch "$work/cpu.$cpu"
  { run_one "$t" "$cpu"; rm -f "$work/cpu.$cpu"; } &
done
wait
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| target | executions | per second | cov | ft | code | outcome |"
echo "|---|---|---|---|---|---|---|"
for t in "${targets[@]}"; do
  log=$out/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  # The coverage of the seed corpus alone, replayed once.
  "$build/fuzz/$t" -runs=0 -print_coverage=1 fuzz/corpus/"$t" >"$out/$t.cov.log" 2>&1 || true
  cov=$(grep -o 'INITED cov: [0-9]* ft: [0-9]*' "$out/$t.cov.log" | tail -1)
  code=$(python3 - "$out/$t.cov.log" <<'PY'
import os, re, sys
# COVERED_FUNC: hits: H edges: COVERED/ALL NAME... FILE:LINE; FILE may go
# through the build tree with "..", so it is normalised first.
n = 0
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"COVERED_FUNC: hits: \d+ edges: (\d+)/\d+ .* (\S+):\d+$", line)
    if not m:
        continue
    path = os.path.normpath(m.group(2))
    if not path.startswith("/usr/") and not re.search(r"/(fuzz|tests)/[^/]+(/[^/]+)?$", path):
        n += int(m.group(1))
print(n)
PY
)
  outcome=ok
  grep -q '^exit ' "$log" && outcome="failed ($(grep '^exit ' "$log"))"
  echo "| \`$t\` | ${runs:-?} | ${rate:-?} | $(awk '{ print $3 }' <<<"$cov") |" \
    "$(awk '{ print $5 }' <<<"$cov") | $code | $outcome |"
done

#!/usr/bin/env bash
# Every benchmark of the project, from a fresh clone: installs what the build
# needs, builds a Release tree with the benchmarks into build/bench, runs each
# section and prints its table after a description of the machine.
#
#   bash bench/run.sh            all sections
#   bash bench/run.sh plugin_cost
#
# Environment: KTX6_BENCH_OUT keeps the raw outputs in that folder (default: a
# fresh temporary one), KTX6_BENCH_REPS repetitions of each timing (5),
# KTX6_BENCH_CG_N operations per callgrind run (20).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each section is bench/NAME.sh, printing a table to standard output; a new
# section is one more script and one more name here.
sections=(plugin_cost wire peers many_devices site_bus web_load web_history mqtt history energy energy_days runner_cpu)

if (($#)); then sections=("$@"); fi
for s in "${sections[@]}"; do
  [ -f "bench/$s.sh" ] || { echo "run.sh: no section bench/$s.sh" >&2; exit 2; }
done

bash scripts/setup.sh --with bench

export KTX6_BENCH_BUILD=build/bench
export KTX6_BENCH_OUT=${KTX6_BENCH_OUT:-$(mktemp -d)}
mkdir -p "$KTX6_BENCH_OUT"
cmake -S . -B "$KTX6_BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DKTX6_BUILD_BENCH=ON \
  -DKTX6_BUILD_TESTS=OFF >"$KTX6_BENCH_OUT/configure.log"
cmake --build "$KTX6_BENCH_BUILD" -j"$(nproc)" --target plugin_bench plugin_ops poll_plan \
  ktx6 ktx6-host ktx6-sim mqtt_bench history_bench energy_year energy_days \
  >"$KTX6_BENCH_OUT/build.log"

echo "# KTX6 benchmarks"
echo
echo "| machine | |"
echo "|---|---|"
echo "| date | $(date -u '+%Y-%m-%d %H:%M UTC') |"
echo "| commit | $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD -- 2>/dev/null || echo ' (work tree differs)') |"
echo "| CPU | $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) threads, $(awk -F': ' '/^cpu MHz/ { printf "%.0f MHz", $2; exit }' /proc/cpuinfo) |"
echo "| memory | $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo) |"
echo "| kernel | $(uname -sr) |"
echo "| compiler | $(c++ --version | head -n1) |"
echo "| load average at start | $(cut -d' ' -f1-3 /proc/loadavg) |"
echo

for s in "${sections[@]}"; do
  bash "bench/$s.sh"
  echo
done

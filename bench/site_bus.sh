#!/usr/bin/env bash
# A site's buses under `ktx6-host --config`, side by side in one run: 4
# buses × 8 paced units on pseudo-terminals at 115200 (each bus's pass
# against its floor, the runner's CPU per cabinet-round, its peak RSS per
# cabinet), a write during polling (request to echo, against one request's
# time on the line), a SIGHUP that adds a bus (the other buses' passes),
# then one dead unit on a bus (bench/dead_unit.sh).
#   KTX6_BENCH_BUILD=build/bench bash bench/site_bus.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_BENCH_BUILD:-build/bench}
out=${KTX6_BENCH_OUT:-$(mktemp -d)}
mkdir -p "$out"
for tool in tools/ktx6-sim/ktx6-sim tools/ktx6-host/ktx6-host; do
  [ -x "$build/$tool" ] || { echo "site_bus.sh: $build/$tool is not built (run bench/run.sh)" >&2; exit 1; }
done
echo "## A site's buses"
echo
python3 bench/site_bus.py "$build" "$out"
KTX6_BENCH_BUILD=$build KTX6_BENCH_OUT=$out bash bench/dead_unit.sh

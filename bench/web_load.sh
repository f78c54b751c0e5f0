#!/usr/bin/env bash
# The web view under load: the runner polling the paced simulator at 115200
# baud with no clients, then with 20 clients polling /api/snapshot at 10 Hz,
# 2 asking the page at 1 Hz and 5 event streams (bench/web_load.py). Round time ratio, the runner's CPU
# and peak RSS, the snapshot latency.
# Run by bench/run.sh, which builds the programs first; alone:
#   KTX6_BENCH_BUILD=build/bench bash bench/web_load.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_BENCH_BUILD:-build/bench}
seconds=${KTX6_BENCH_WEB_SECONDS:-30}

echo "## The web view under load"
echo
echo "The paced simulator at 115200 baud, the runner with \`--interval 0 --serve 127.0.0.1:0\`,"
echo "$seconds s with no clients, then a fresh runner for $seconds s with 20 clients (one connection"
echo "each) asking \`/api/snapshot\` every 100 ms, 2 clients asking the page \`/\` every second and 5"
echo "\`/events\` streams open. Round: the runner's"
echo "\`round_ms_median\` of the phase; CPU: user + system over the phase / its wall time; RSS: peak."
echo
python3 bench/web_load.py --build "$build" --seconds "$seconds"

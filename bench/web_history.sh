#!/usr/bin/env bash
# The web view's history chart (bench/web_history.py): a history file of 300
# rounds and 30,000 copies of a record over the hour before them; one query's
# time at 9999, 1000 and 100 points; then 6 and 12 queries of 9999 points at
# once while /healthz, /metrics and /api/snapshot are timed, and SIGTERM
# while they run.
# Run by bench/run.sh, which builds the programs first; alone:
#   KTX6_BENCH_BUILD=build/bench bash bench/web_history.sh
# KTX6_BENCH_BASELINE=OTHER/ktx6-host serves the same file from another build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_BENCH_BUILD:-build/bench}
rows=${KTX6_BENCH_HISTORY_ROWS:-30000}
baseline=()
if [ -n "${KTX6_BENCH_BASELINE:-}" ]; then baseline=(--baseline "$KTX6_BENCH_BASELINE"); fi

echo "## The web view's history under load"
echo
echo "\`ktx6-host --rounds 0 --interval 3600 --serve 127.0.0.1:0\` over a file of 300 rounds and"
echo "$rows copies of the first record over the hour before them. Single requests: the median of 5"
echo "after one that opens the file. Under load: K requests of 9999 points at once; while they run,"
echo "\`/healthz\`, \`/metrics\` and \`/api/snapshot\` in turn, each timed as the client sees it; then"
echo "a fresh runner sent SIGTERM 0.5 s after its K requests (median of 3)."
echo
python3 bench/web_history.py --build "$build" --records 300 --copies "$rows" \
  --points 9999,1000,100 --requests 5 --load 6,12 "${baseline[@]}"

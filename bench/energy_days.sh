#!/usr/bin/env bash
# What the web view's energy per day costs (bench/energy_days.cpp): the first
# count of today and yesterday over a day and a half of one-second records,
# and the next count a minute later. Run by bench/run.sh, or alone:
# KTX6_BENCH_BUILD=build/bench bash bench/energy_days.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_BENCH_BUILD:-build/bench}
days=$build/bench/energy_days
plugin=$build/plugin/libktx6.so
for tool in "$days" "$plugin"; do
  [ -e "$tool" ] || { echo "energy_days.sh: $tool is not built (run bench/run.sh)" >&2; exit 1; }
done
result=$("$days" "$plugin" 2>&1 | grep -v '^\[' || true)
records=$(sed -n 's/^records \([0-9]*\).*/\1/p' <<<"$result")
first=$(sed -n 's/^first count, median of 3: \(.*\) s$/\1/p' <<<"$result")
next=$(sed -n 's/^a minute later, median of 5: \(.*\) ms$/\1/p' <<<"$result")
[ -n "$first" ] || { echo "energy_days.sh: $result" >&2; exit 1; }

echo "## Energy per day on the page"
echo
echo "| | |"
echo "|---|---:|"
echo "| records, one a second from yesterday's start to today's noon | $records |"
echo "| the first count of today and yesterday, median of 3, s | $first |"
echo "| the next, a minute later (60 records more), median of 5, ms | $next |"

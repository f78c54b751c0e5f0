#!/usr/bin/env bash
# ktx6-host energy over a year of one cabinet's one-minute history:
#  - bench/energy_year fills the file (KTX6_BENCH_ENERGY_ROWS records,
#    525600) as the runner saves records, the energy table filled through
#    the plug-in as each is saved; the time it took and the file's size;
#  - ktx6-host energy FILE --by month|day|hour --format csv, medians of
#    KTX6_BENCH_REPS runs (5) of the whole command, plug-in load included;
#  - the migration of an older file: KTX6_BENCH_ENERGY_MIGRATE_ROWS records
#    (20000) without the energy table, opened for writing: the time to the
#    first round's record saved, the time until the table is filled behind
#    the rounds, and the median and slowest save after the first (one each
#    100 ms) meanwhile.
# KTX6_BENCH_ENERGY_FILE keeps the year's file between runs (filling it
# takes a quarter of an hour); it is made when missing. Run by bench/run.sh,
# or alone: KTX6_BENCH_BUILD=build/bench bash bench/energy.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KTX6_BENCH_BUILD:-build/bench}
out=${KTX6_BENCH_OUT:-$(mktemp -d)}
reps=${KTX6_BENCH_REPS:-5}
rows=${KTX6_BENCH_ENERGY_ROWS:-525600}
migrate_rows=${KTX6_BENCH_ENERGY_MIGRATE_ROWS:-20000}
mkdir -p "$out"
db=${KTX6_BENCH_ENERGY_FILE:-$out/year.db}
year=$build/bench/energy_year
host=$build/tools/ktx6-host/ktx6-host
plugin=$build/plugin/libktx6.so
for tool in "$year" "$host" "$plugin"; do
  [ -e "$tool" ] || { echo "energy.sh: $tool is not built (run bench/run.sh)" >&2; exit 1; }
done

fill_s=kept
if [ ! -s "$db" ]; then
  "$year" fill "$db" "$plugin" "$rows" >/dev/null 2>"$out/fill.err"
  fill_s=$(tail -n 1 "$out/fill.err")
fi
records=$(sqlite3 "$db" 'SELECT count(*) FROM device_history' 2>/dev/null || echo "?")
size=$(stat -c %s "$db")

# median NUMBER...
median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# time_report BY: the median seconds of ktx6-host energy over the file.
time_report() {
  local by=$1 times=() t0 t1
  for _ in $(seq "$reps"); do
    t0=$(date +%s%N)
    "$host" energy "$db" --by "$by" --format csv --plugin "$plugin" >"$out/report-$by.csv"
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  awk -v ms="$(median "${times[@]}")" 'BEGIN { printf "%.2f", ms / 1000 }'
}
month=$(time_report month)
day=$(time_report day)
hour=$(time_report hour)

old=$out/old.db
rm -f "$old" "$old-wal" "$old-shm"
"$year" fill "$old" "$plugin" "$migrate_rows" >/dev/null 2>"$out/old.err"
"$year" strip "$old" >/dev/null 2>>"$out/old.err"
"$year" migrate "$old" "$plugin" >/dev/null 2>"$out/migrate.err"
read -r first_s migrate_s median_ms slowest_ms < <(tail -n 1 "$out/migrate.err")

echo "## Energy over a year of history"
echo
echo "| | |"
echo "|---|---:|"
echo "| records (one a minute) | $records |"
echo "| file, bytes | $size |"
echo "| filling it as the runner saves, s | $fill_s |"
echo "| \`ktx6-host energy --by month\`, median of $reps, s | $month |"
echo "| \`--by day\`, s | $day |"
echo "| \`--by hour\`, s | $hour |"
echo "| $migrate_rows older records: open to the first round's record saved, s | $first_s |"
echo "| their energy table filled in the background, s | $migrate_s |"
echo "| a save meanwhile (one each 100 ms, after the first): median, ms | $median_ms |"
echo "| the slowest, ms | $slowest_ms |"

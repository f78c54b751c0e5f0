#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz and runs them, JOBS at a time
# (default: every core). Prints the executions per target; fails when any
# target finds a fault, and keeps its inputs in build/fuzz/findings/<target>/.
#
#   bash scripts/fuzz.sh                  each target FUZZ_SECONDS (default 60)
#                                         from a copy of its corpus, so the
#                                         repository stays as it is
#   FUZZ_BUDGET=360 bash scripts/fuzz.sh  360 target-seconds in all, split
#                                         evenly (CI's bounded run, test.sh);
#                                         FUZZ_SECONDS, when set, wins
#   FUZZ_TARGETS="fuzz_frames" ...        those targets only
#   bash scripts/fuzz.sh --campaign MIN   a campaign of about MIN minutes of
#                                         wall time: every target the same
#                                         time, JOBS at a time, on corpora
#                                         kept in build/fuzz/campaign/ (a later
#                                         campaign goes on from them); then a
#                                         coverage-instrumented copy of the
#                                         targets (build/fuzz-coverage)
#                                         replays them, and llvm-cov reports
#                                         on the plug-in and the parsers in
#                                         build/fuzz/coverage/
#                                         (scripts/fuzz-coverage.sh)
#   bash scripts/fuzz.sh --build          builds the targets only (scripts/test.sh
#                                         builds them beside other tests)
#   bash scripts/fuzz.sh --merge          adds to fuzz/corpus/<target>/ the
#                                         campaign's inputs that reach code
#                                         its own do not (-merge=1, edges
#                                         alone: -use_counters=0 keeps it small)
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
parallel=${JOBS:-$(nproc)}
mode=bounded
case ${1:-} in
  --campaign) mode=campaign; minutes=${2:?--campaign needs MINUTES} ;;
  --merge) mode=merge ;;
  --build) mode=build ;;
  "") ;;
  *) echo "fuzz.sh: unknown argument '$1'" >&2; exit 2 ;;
esac

# A build of the targets: its directory, compiler flags and the sanitizers
# beside libFuzzer (scripts/fuzz-coverage.sh makes its copy with none).
configure() {
  local dir=$1 flags=$2 sanitize=$3
  # As the test command's other trees: a unity build, and line tables only,
  # which is what a finding's stack needs.
  cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="$flags" -DKTX6_FUZZ_SANITIZE="$sanitize" -DKTX6_BUILD_FUZZ=ON \
    -DKTX6_BUILD_TESTS=OFF -DKTX6_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$dir" --target fuzz_all -j"$parallel"
}

echo "== fuzz targets: build ($build)"
configure "$build" "-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
  "address,undefined"
[ "$mode" != build ] || exit 0

targets=${FUZZ_TARGETS:-$(cd fuzz && ls -d corpus/*/ | xargs -n1 basename)}
count=$(wc -w <<<"$targets")
findings="$build/findings"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One target for `seconds` on `corpus`, reported when it ends.
fuzz_one() {
  local t=$1 corpus=$2 log=$3 exe="$build/fuzz/$1" status=0 runs rate
  [ -x "$exe" ] || { echo "$t: not built"; return 1; }
  mkdir -p "$findings/$t"
  "$exe" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/$t/" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "$t: ${runs:-?} executions (${rate:-?}/s), corpus $(ls "$corpus" | wc -l) inputs, exit $status"
  if [ "$status" -ne 0 ]; then
    grep -E 'invariant broken|ERROR: |runtime error|SUMMARY|Test unit written' "$log" | head -20 || true
    return 1
  fi
}

# Every target, `parallel` at a time; corpora under $1 (copies of fuzz/corpus
# unless they are there already), logs under $2.
run_all() {
  local corpora=$1 logs=$2 t failed=()
  mkdir -p "$logs"
  echo "== fuzz targets: ${seconds}s each, $parallel at a time"
  for t in $targets; do
    while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
    if [ ! -d "$corpora/$t" ]; then
      mkdir -p "$corpora/$t"
      cp fuzz/corpus/"$t"/* "$corpora/$t/" 2>/dev/null || true
    fi
    { fuzz_one "$t" "$corpora/$t" "$logs/$t.log" && echo ok >"$work/$t.status"; } \
      >"$work/$t.result" 2>&1 &
  done
  wait
  for t in $targets; do
    cat "$work/$t.result"
    [ -f "$work/$t.status" ] || failed+=("$t")
  done
  if ((${#failed[@]})); then
    echo "fuzzing found faults in: ${failed[*]} (inputs in $findings/)"
    return 1
  fi
  echo "fuzzing: no findings"
}

case $mode in
  bounded)
    if [ -n "${FUZZ_SECONDS:-}" ] || [ -z "${FUZZ_BUDGET:-}" ]; then
      seconds=${FUZZ_SECONDS:-60}
    else
      seconds=$((FUZZ_BUDGET / count > 10 ? FUZZ_BUDGET / count : 10))
    fi
    run_all "$work/corpus" "$work/logs" ;;
  campaign)
    # Turns of `parallel` targets: 13 targets at JOBS=6 take three.
    turns=$(((count + parallel - 1) / parallel))
    seconds=$((minutes * 60 / turns))
    status=0
    run_all "$build/campaign" "$build/campaign-logs" | tee "$build/campaign-summary.txt" ||
      status=1
    bash scripts/fuzz-coverage.sh "$build/campaign" $targets
    exit $status ;;
  merge)
    for t in $targets; do
      [ -d "$build/campaign/$t" ] || continue
      "$build/fuzz/$t" -merge=1 -use_counters=0 "fuzz/corpus/$t" "$build/campaign/$t" \
        >"$work/$t.merge" 2>&1 ||
        { tail -5 "$work/$t.merge"; exit 1; }
      echo "$t: $(ls "fuzz/corpus/$t" | wc -l) inputs, $(du -sb "fuzz/corpus/$t" | cut -f1) bytes"
    done ;;
esac

#!/usr/bin/env bash
# Builds the libFuzzer targets in build/fuzz and runs each for FUZZ_SECONDS
# (default 60) from a copy of its seed corpus, so the repository stays as it
# is. Prints the executions per target; fails when any target finds a fault.
# Longer runs on demand: FUZZ_SECONDS=3600 bash scripts/fuzz.sh
# One target only: FUZZ_TARGETS="fuzz_frames" bash scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=build/fuzz
sanitizers="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

echo "== fuzz targets: build ($build)"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$sanitizers" -DKTX6_BUILD_FUZZ=ON -DKTX6_BUILD_TESTS=OFF \
  -DKTX6_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j"${JOBS:-$(nproc)}"

targets=${FUZZ_TARGETS:-$(cd fuzz && ls -d corpus/*/ | xargs -n1 basename)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$build/findings"
failed=()

# One target per core at a time (JOBS), each reported when it ends.
fuzz_one() {
  local t=$1 exe="$build/fuzz/$1" status=0 runs rate
  [ -x "$exe" ] || { echo "$t: not built"; return 1; }
  mkdir -p "$work/$t" "$findings/$t"
  cp fuzz/corpus/"$t"/* "$work/$t/" 2>/dev/null || true
  "$exe" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/$t/" "$work/$t" >"$work/$t.log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log" | tail -1)
  echo "$t: ${runs:-?} executions (${rate:-?}/s), corpus $(ls "$work/$t" | wc -l) inputs, exit $status"
  if [ "$status" -ne 0 ]; then
    grep -E 'invariant broken|ERROR: |runtime error|SUMMARY|Test unit written' "$work/$t.log" | head -20 || true
    return 1
  fi
}

parallel=${JOBS:-$(nproc)}
echo "== fuzz targets: ${seconds}s each, $parallel at a time"
for t in $targets; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  { fuzz_one "$t" && echo ok >"$work/$t.status"; } >"$work/$t.result" 2>&1 &
done
wait
for t in $targets; do
  cat "$work/$t.result"
  [ -f "$work/$t.status" ] || failed+=("$t")
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $findings/)"
  exit 1
fi
echo "fuzzing: no findings"

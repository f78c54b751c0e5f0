#!/usr/bin/env bash
# The whole test suite, from a fresh clone: installs every stage's packages,
# then builds and tests every target. Each stage is a script of its own. Each
# tree is built once: the packages are made from the native and armhf trees.
# The suite runs under ASan+UBSan and under qemu-arm (the gateway's machine at
# its release flags), so the native tree builds what ships and not the tests
# a third time. The time of each stage is listed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
# Most tests wait on a link, a broker or a browser more than they compute:
# on a small machine at least 4 run at once. Under qemu-arm they compute, and
# run one per core.
test_jobs=${TEST_JOBS:-$((jobs < 4 ? 4 : jobs))}
export TEST_JOBS=$test_jobs
stage_names=()
stage_seconds=()
stage() {
  local name=$1 start=$SECONDS
  shift
  echo "== $name"
  "$@"
  stage_names+=("$name")
  stage_seconds+=($((SECONDS - start)))
}
times() {
  local i
  echo "== time per stage"
  for i in "${!stage_names[@]}"; do
    printf '%-28s %4d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
  done
  printf '%-28s %4d s\n' total "$SECONDS"
}
trap times EXIT

preset_run() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs"
  ctest --preset "$1" -j"${2:-$jobs}"
}

# What ships, for the native package: the tests run in the trees below.
native_build() {
  cmake --preset native -DKTX6_BUILD_TESTS=OFF >/dev/null
  cmake --build --preset native -j"$jobs"
}

# Against the ASan tree's configuration, which has every target, the tests'
# included; it is the sanitizer stage's next.
layout_check() {
  cmake --preset asan >/dev/null
  python3 scripts/check-layout.py --build build/asan
}

stage "set-up" bash scripts/setup.sh --with all
stage "native build" native_build
stage "layout check" layout_check
stage "framework headers copy" bash scripts/check-framework-include.sh
stage "sanitizers" bash scripts/test-sanitizers.sh
stage "armhf build and tests" preset_run armhf
stage "packages" bash scripts/check-packages.sh
# A regression run: each target its corpus and 10 s of mutations (fuzz.sh's
# floor), 130 target-seconds for the 13. Campaigns (fuzz.sh --campaign) are
# where new inputs come from. FUZZ_SECONDS, when set, gives each target that
# long.
stage "fuzz targets" env FUZZ_BUDGET="${FUZZ_BUDGET:-130}" bash scripts/fuzz.sh

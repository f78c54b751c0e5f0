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
# on a small machine at least 4 run at once.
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
side=$(mktemp -d)
side_pid=
beside_names=()
# A build still running when a stage failed goes with the run.
kill_tree() {
  local child
  kill -STOP "$1" 2>/dev/null || return 0
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}
times() {
  local i name
  [ -z "$side_pid" ] || kill_tree "$side_pid"
  # The set-up beside is let finish: a package manager killed half-way
  # leaves the machine to be mended by hand.
  for name in "${beside_names[@]}"; do
    [ -f "$side/$name.rc" ] || { echo "== waiting for: $name"; wait "$(cat "$side/$name.pid")" || true; }
  done
  echo "== time per stage"
  for i in "${!stage_names[@]}"; do
    printf '%-28s %4d s\n' "${stage_names[$i]}" "${stage_seconds[$i]}"
  done
  for name in "${beside_names[@]}" "${side_names[@]}"; do
    [ -f "$side/$name.rc" ] || continue
    printf '%-28s %4d s, beside the tests\n' "$name" "$(cut -d' ' -f2 "$side/$name.rc")"
  done
  printf '%-28s %4d s\n' total "$SECONDS"
  rm -rf "$side"
}
trap times EXIT

# What ships, for the native package: the tests run in the trees below. The
# package's files are stripped: with line tables (-g1) their code is that of
# the preset's full debug information, which took a third more of the compile.
native_build() {
  cmake --preset native -DKTX6_BUILD_TESTS=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null &&
    cmake --build --preset native -j"$jobs"
}

# Against the ASan tree's configuration, which has every target, the tests'
# included; it is the sanitizer stage's next.
layout_check() {
  cmake --preset asan >/dev/null && python3 scripts/check-layout.py --build build/asan
}

armhf_build() {
  cmake --preset armhf >/dev/null && cmake --build --preset armhf -j"$jobs"
}

# The builds the later stages need, made one after another beside the tests.
# The suite mostly waits (on links, brokers, browsers and timeouts), and
# leaves the cores idle a good part of the time: these builds run at idle
# priority (SCHED_IDLE), so they take only what the tests leave and the tests
# run as if alone. Each leaves its output and status in $side; a stage that
# needs one waits for it, which gives it the whole machine meanwhile.
side_names=("TSan build" "armhf build" "native build" "framework headers copy"
  "fuzz targets build")
side_step() {
  case $1 in
    "TSan build") bash scripts/test-sanitizers.sh tsan-build ;;
    "armhf build") armhf_build ;;
    "native build") native_build ;;
    "framework headers copy") bash scripts/check-framework-include.sh ;;
    "fuzz targets build") bash scripts/fuzz.sh --build ;;
  esac
}
side_builds() {
  local name start status
  chrt --idle -p 0 "$BASHPID" 2>/dev/null || renice -n 19 -p "$BASHPID" >/dev/null
  for name in "${side_names[@]}"; do
    start=$SECONDS status=0
    side_step "$name" >"$side/$name.log" 2>&1 || status=$?
    echo "$status $((SECONDS - start))" >"$side/$name.rc"
    [ "$status" -eq 0 ] || return 0
  done
}
# A job beside the stages, started by `beside NAME COMMAND...`: its output
# and status land in $side like the side builds'.
beside() {
  local name=$1
  shift
  {
    local start=$SECONDS status=0
    "$@" >"$side/$name.log" 2>&1 || status=$?
    echo "$status $((SECONDS - start))" >"$side/$name.rc"
  } &
  echo $! >"$side/$name.pid"
  beside_names+=("$name")
}
await() {
  local name=$1 status pid=$side_pid
  [ -f "$side/$name.pid" ] && pid=$(cat "$side/$name.pid")
  echo "== waiting for: $name"
  until [ -f "$side/$name.rc" ]; do
    if ! kill -0 "$pid" 2>/dev/null && [ ! -f "$side/$name.rc" ]; then
      echo "$name: not built, since a build before it failed"
      return 1
    fi
    sleep 1
  done
  cat "$side/$name.log"
  read -r status _ <"$side/$name.rc"
  return "$status"
}

tsan_tests() { await "TSan build" && bash scripts/test-sanitizers.sh tsan-test; }
# Under qemu-arm the tests compute more than they wait: one per core.
armhf_tests() { await "armhf build" && ctest --preset armhf -j"$jobs"; }
packages() { await "native build" && bash scripts/check-packages.sh; }
# A regression run: each target its corpus and 10 s of mutations (fuzz.sh's
# floor), 130 target-seconds for the 13. Campaigns (fuzz.sh --campaign) are
# where new inputs come from. FUZZ_SECONDS, when set, gives each target that
# long.
fuzz_run() {
  await "fuzz targets build" && FUZZ_BUDGET="${FUZZ_BUDGET:-130}" bash scripts/fuzz.sh
}

# What the ASan build needs comes first; the rest of the set-up (mostly
# downloads, and the target's root and the tools' root unpacked) goes on
# beside that build, and the tests wait for it.
stage "set-up" bash scripts/setup.sh --with sanitizers
beside "set-up, the rest" bash scripts/setup.sh --with all
stage "layout check" layout_check
stage "ASan+UBSan build" bash scripts/test-sanitizers.sh asan-build
stage "set-up, the rest" await "set-up, the rest"
side_builds &
side_pid=$!
stage "ASan+UBSan tests" bash scripts/test-sanitizers.sh asan-test
stage "TSan tests" tsan_tests
stage "armhf tests" armhf_tests
stage "packages" packages
stage "framework headers copy" await "framework headers copy"
stage "fuzz targets" fuzz_run

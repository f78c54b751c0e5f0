#!/usr/bin/env bash
# The main job on a fresh machine: installs what the native build needs,
# builds the runner and the plug-in, then runs ktx6-host against the simulated
# instrument it starts inside itself (RTU on a pseudo-terminal pair) and shows
# three rounds as a table. Arguments, if any, replace the runner's default
# ones, e.g. `bash scripts/demo.sh --rounds 0` or
# `bash scripts/demo.sh --output json | jq .`.
# Standard output carries the runner's output alone: the build goes to
# build/demo.log, apt to build/setup.log, and each stage says one line on
# standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build
log=build/demo.log
: >"$log"
say() { echo "demo: $*" >&2; }
failed() {
  say "$1 failed; the end of $log:"
  tail -n 30 "$log" >&2
  exit 1
}

# Its one line per stage goes to standard error, apt's output to build/setup.log.
bash scripts/setup.sh || exit

build=build/native
if [ ! -f "$build/CMakeCache.txt" ]; then
  say "configuring $build"
  cmake --preset native >>"$log" 2>&1 || failed "configure"
fi
say "building the runner and the plug-in (log: $log)"
cmake --build "$build" --target ktx6-host ktx6 -j"$(nproc)" >>"$log" 2>&1 || failed "build"

if (($# == 0)); then
  set -- --rounds 3 --interval 1 --output table --log "$build/demo.log"
fi
say "running: ktx6-host $*"
exec "$build/tools/ktx6-host/ktx6-host" "$@"

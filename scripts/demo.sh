#!/usr/bin/env bash
# The main job on a fresh machine: installs what the build needs, builds, then
# runs ktx6-host against the simulated instrument it starts inside itself (RTU
# on a pseudo-terminal pair) and shows three rounds as a table. Arguments, if
# any, replace the runner's default ones, e.g. `bash scripts/demo.sh --rounds 0`.
# The plug-in's own diagnostics go to build/native/demo.log, off the table.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/native -j"$(nproc)"

if (($# == 0)); then
  set -- --rounds 3 --interval 1 --output table --log build/native/demo.log
fi
exec build/native/tools/ktx6-host/ktx6-host "$@"

#!/usr/bin/env bash
# The whole test suite, from a fresh clone: installs every stage's packages,
# then builds and tests every target. Each stage is a script of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh --with all
jobs=${JOBS:-$(nproc)}

echo "== native build and tests"
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/native -j"$jobs"
ctest --test-dir build/native --output-on-failure -j"$jobs"

echo "== the plug-in against a copy of the framework headers elsewhere"
bash scripts/check-framework-include.sh

echo "== sanitizers: whole suite under ASan+UBSan, concurrency tests under TSan"
bash scripts/test-sanitizers.sh

echo "== armhf build and tests (under qemu-arm)"
cmake --preset armhf
cmake --build --preset armhf -j"$jobs"
ctest --preset armhf -j"$jobs"

echo "== packages"
bash scripts/check-packages.sh

echo "== fuzz targets (bounded run)"
FUZZ_SECONDS=${FUZZ_SECONDS:-45} bash scripts/fuzz.sh

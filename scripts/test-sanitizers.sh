#!/usr/bin/env bash
# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, and
# the concurrency tests under ThreadSanitizer. Any report fails the run. The
# ASan tree is at -O1, as the sanitizers' own guides suggest: its checks are
# the same, and Beast's templates under ASan+UBSan compile in about half of
# -O2's time. The TSan tree stays at -O2: it builds less, and its tests keep
# rounds within three 0.5 s intervals on two cores only at -O2's speed.
#   scripts/test-sanitizers.sh [STEP...]   asan-build asan-test tsan-build
#                                          tsan-test (default: all four)
# scripts/test.sh runs the steps one at a time, the TSan build beside the
# ASan tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
test_jobs=${TEST_JOBS:-$jobs}  # scripts/test.sh: at least 4

steps=("$@")
((${#steps[@]})) || steps=(asan-build asan-test tsan-build tsan-test)
for step in "${steps[@]}"; do
  case $step in
    asan-build)
      cmake --preset asan
      cmake --build --preset asan -j"$jobs" ;;
    asan-test)
      ctest --preset asan -j"$test_jobs" ;;
    # Only what the concurrency tests run is built here.
    tsan-build)
      cmake --preset tsan
      cmake --build --preset tsan -j"$jobs" --target concurrency_tests ;;
    tsan-test)
      ctest --preset tsan -j"$test_jobs" -L concurrency ;;
    *) echo "test-sanitizers.sh: unknown step '$step'" >&2; exit 2 ;;
  esac
done

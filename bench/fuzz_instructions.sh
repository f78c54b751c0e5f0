#!/usr/bin/env bash
# Instructions a fuzz target runs for one execution of each seed of its
# corpus, counted by callgrind: a figure that does not move with the
# machine's load, as executions per second do (bench/fuzz_speed.sh). The
# count of one replay of the whole corpus is taken from that of
# KTX6_BENCH_REPLAY_RUNS + 1 replays (default 2 + 1), so that the start and
# the reading of the corpus drop out.
#
# Valgrind cannot run AddressSanitizer's binaries, so the trees are built
# with libFuzzer and UBSan only, each from its own checkout, and with DWARF 4
# line tables (Valgrind 3.19 cannot read clang 14's DWARF 5):
#   cmake -S . -B build/fuzz-ubsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#     -DCMAKE_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gdwarf-4 -gline-tables-only -DNDEBUG" \
#     -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,undefined -fno-sanitize-recover=undefined" \
#     -DKTX6_FUZZ_SANITIZE=undefined -DKTX6_BUILD_FUZZ=ON -DKTX6_BUILD_TESTS=OFF -DKTX6_BUILD_TOOLS=OFF
#   cmake --build build/fuzz-ubsan --target fuzz_outbox
# What AddressSanitizer's allocator and checks add is not in the count.
#   KTX6_FUZZ_BUILD="old/fuzz-ubsan build/fuzz-ubsan" bash bench/fuzz_instructions.sh TARGET...
set -euo pipefail
cd "$(dirname "$0")/.."
read -r -a builds <<<"${KTX6_FUZZ_BUILD:-build/fuzz-ubsan}"
runs=${KTX6_BENCH_REPLAY_RUNS:-2}
(($#)) || { echo "usage: bench/fuzz_instructions.sh TARGET..." >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions of `exe` replaying the seeds $3 times each.
count() {
  local exe=$1 t=$2 n=$3
  valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$exe" -runs="$n" \
    fuzz/corpus/"$t"/* >"$work/log" 2>&1 || { cat "$work/log" >&2; return 1; }
  sed -n 's/^summary: *//p' "$work/cg"
}

head="| target | seeds |"
rule="|---|---|"
for b in "${!builds[@]}"; do head+=" tree $b: instructions a seed run |"; rule+="---|"; done
((${#builds[@]} > 1)) && head+=" ratio |" && rule+="---|"
for b in "${!builds[@]}"; do echo "- tree $b: ${builds[$b]}"; done
echo
echo "$head"
echo "$rule"
for t in "$@"; do
  seeds=$(ls fuzz/corpus/"$t" | wc -l)
  row="| \`$t\` | $seeds |"
  first=""
  for b in "${!builds[@]}"; do
    exe=${builds[$b]}/fuzz/$t
    one=$(count "$exe" "$t" 1)
    more=$(count "$exe" "$t" $((runs + 1)))
    per=$(((more - one) / (runs * seeds)))
    [ -n "$first" ] || first=$per
    row+=" $per |"
  done
  ((${#builds[@]} > 1)) && row+=" $(awk -v a="$first" -v b="$per" 'BEGIN { printf "%.2f", b / a }') |"
  echo "$row"
done

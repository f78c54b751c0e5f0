#!/usr/bin/env bash
# What a campaign's corpora reach: builds the fuzz targets again with clang's
# source-based coverage and no sanitizers (build/fuzz-coverage), replays each
# target's corpus once, and writes llvm-cov's report of the plug-in and the
# parsers to build/fuzz/coverage/: report.txt (a line per file, then the
# total), functions.txt (the functions not all of whose lines ran) and
# index.html with the annotated sources.
#   scripts/fuzz-coverage.sh CORPORA TARGET...     (scripts/fuzz.sh --campaign runs it)
set -euo pipefail
cd "$(dirname "$0")/.."
corpora=$1
shift

build=build/fuzz-coverage
out=build/fuzz/coverage
profiles=$out/profiles
version=$(clang++ -dumpversion | cut -d. -f1)
tool() {
  command -v "$1-$version" || command -v "$1" ||
    { echo "fuzz-coverage: no $1 (scripts/setup.sh --with fuzz)" >&2; exit 1; }
}
llvm_cov=$(tool llvm-cov)
llvm_profdata=$(tool llvm-profdata)

echo "== fuzz coverage: build ($build)"
flags="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate" -DKTX6_FUZZ_SANITIZE= \
  -DKTX6_BUILD_FUZZ=ON -DKTX6_BUILD_TESTS=OFF -DKTX6_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target fuzz_all -j"${JOBS:-$(nproc)}"

# Each module (a target and the stand-in's library) writes a profile of its own.
rm -rf "$out"
mkdir -p "$profiles"
objects=()
for t in "$@"; do
  exe=$build/fuzz/$t
  [ -d "$corpora/$t" ] && [ -x "$exe" ] || continue
  objects+=(-object "$exe")
  export LLVM_PROFILE_FILE="$profiles/$t-%p-%m.profraw"
  # An input that still fails (a finding kept in the corpus) ends the
  # replay without a profile: then each input is replayed alone.
  if ! "$exe" -runs=0 -artifact_prefix="$out/" "$corpora/$t" >"$out/$t.log" 2>&1; then
    rm -f "$profiles/$t"-*.profraw
    for f in "$corpora/$t"/*; do
      "$exe" -artifact_prefix="$out/" "$f" >/dev/null 2>&1 ||
        echo "$t: $(basename "$f") fails when replayed"
    done
  fi
  echo "$t: replayed $(ls "$corpora/$t" | wc -l) inputs"
done
objects+=(-object "$(find "$build" -name 'libqelhost.so' | head -1)")

"$llvm_profdata" merge -sparse "$profiles"/*.profraw -o "$out/campaign.profdata"
sources=(device acquisition publish alarms plugin contract host/src/framework.cpp
         host/runtime/link.cpp modbus/src sim/control.cpp sim/faults.cpp web/query.cpp
         output/iso_time.cpp mqtt/outbox.cpp tools/ktx6-abi-check/elf_file.cpp
         catalogue/profile.cpp)
# Every target has its own LLVMFuzzerTestOneInput: llvm-cov warns of these
# functions of one name in several binaries (in llvm-cov.log) and counts
# each binary's own.
cov=(-instr-profile="$out/campaign.profdata" -Xdemangler=c++filt "${objects[@]:1}")
"$llvm_cov" report "${cov[@]}" "${sources[@]}" >"$out/report.txt" 2>"$out/llvm-cov.log"
"$llvm_cov" report -show-functions "${cov[@]}" "${sources[@]}" 2>>"$out/llvm-cov.log" |
  awk '/^File /{file = $0; next}
       NF > 4 && $1 != "TOTAL" && $(NF-3) ~ /%$/ && $(NF-3) != "100.00%" {
         if (file) print file
         file = ""
         print
       }' \
  >"$out/functions.txt"
"$llvm_cov" show -format=html -output-dir="$out" "${cov[@]}" "${sources[@]}" 2>>"$out/llvm-cov.log"
echo "== fuzz coverage: $out/report.txt"
tail -1 "$out/report.txt"

#!/usr/bin/env bash
# scripts/check-layout.py refuses what breaks the layout and lets the tree
# pass: each case plants one fault in a scratch copy of the sources, runs
# the check and expects its verdict and the file it names.
#   check_layout_test.sh SOURCE_DIR
set -euo pipefail
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
tree=$scratch/tree
mkdir "$tree"
tar -C "$src" --exclude='./build*' --exclude=./.git --exclude=./out -cf - . | tar -C "$tree" -xf -
failures=0

check() { python3 "$tree/scripts/check-layout.py" --root "$tree" "$@" >"$scratch/out" 2>&1; }
# expect pass|fail TEXT CASE: the check's verdict, and TEXT in what it says.
expect() {
    local want=$1 text=$2 name=$3 got=pass
    shift 3
    check "$@" || got=fail
    if [ "$got" = "$want" ] && grep -qF -- "$text" "$scratch/out"; then
        echo "ok: $name"
    else
        echo "FAIL: $name: the check gave $got, expected $want with '$text':"
        sed 's/^/    /' "$scratch/out"
        failures=$((failures + 1))
    fi
}
# plant FILE LINE: LINE added at the top of FILE until restore.
plant() { cp "$tree/$1" "$scratch/saved"; planted=$1; { printf '%s\n' "$2"; cat "$scratch/saved"; } >"$tree/$1"; }
restore() { cp "$scratch/saved" "$tree/$planted"; }
# a function of N lines, as C++
function_of() {
    echo "int long_function() {"
    for ((i = 0; i < $1 - 3; i++)); do echo "    int v$i = $i;"; done
    echo "    return 0;"
    echo "}"
}

expect pass "every include follows" "the tree as it is passes"

plant device/ktx6.cpp '#include "../publish/names.h"'
expect fail 'device/ktx6.cpp:1: #include "../publish/names.h": climbs out of its folder' \
    "a ../ include from device/ is refused"
restore
plant tests/device_test.cpp '#include "../publish/names.h"'
expect pass "every include follows" "tests/ may climb with ../"
restore
plant device/polling.cpp '#include "publish/names.h"'
expect fail "device/polling.cpp:1: #include \"publish/names.h\": device/ may not use publish/" \
    "an include pointing up the layers is refused"
restore
plant plugin/entry.cpp '#include "standin/events.h"'
expect fail "plugin/ may not use host/harness/" "the plug-in may not see ktx6-host's library"
restore
plant sim/pace.cpp '#include <device/ktx6.h>'
expect fail "sim/ may not use device/" "the angle form of an include of ours is held to the table too"
restore
plant host/runtime/link.cpp '#include "sim/register_map.h"'
expect fail "host/runtime/ may not use sim/" "only the memory transport of host/runtime/ sees sim/"
restore

mkdir -p "$tree/unlisted"
echo '#include "device/ktx6.h"' >"$tree/unlisted/unlisted.cpp"
expect fail "unlisted/unlisted.cpp: no row" "a folder without a row of the table is refused"
rm -r "$tree/unlisted"

doc=$tree/docs/architecture.md
cp "$doc" "$scratch/doc"
sed -i 's|^web/ .*$|web/ output/ catalogue/ nowhere/|' "$doc"
expect fail "web/ uses nowhere/, which has no row" "a row naming a folder without a row is refused"
cp "$scratch/doc" "$doc"
sed -i 's|^\(output/  *.*\)$|\1 web/|' "$doc"
expect fail "a cycle" "a cycle in the table is refused"
cp "$scratch/doc" "$doc"

cp "$tree/output/csv.cpp" "$scratch/saved"; planted=output/csv.cpp
function_of 81 >>"$tree/output/csv.cpp"
expect fail "long_function: 81 lines, over 80" "a function over 80 lines is refused"
restore
function_of 80 >>"$tree/output/csv.cpp"
expect pass "every include follows" "a function of 80 lines passes"
restore
cp "$tree/catalogue/values.h" "$scratch/saved"; planted=catalogue/values.h
for ((i = 0; i < 600; i++)); do echo "// line $i"; done >>"$tree/catalogue/values.h"
expect fail "catalogue/values.h: " "a file over 600 lines is refused"
echo catalogue/values.h >>"$tree/scripts/size-allowlist.txt"
expect pass "allowed for now: catalogue/values.h" "a file in the allowlist is only reported"
restore
echo catalogue/values.cpp >>"$tree/scripts/size-allowlist.txt"
expect fail "catalogue/values.cpp is within the limits now" "a line of the allowlist no longer needed is refused"
sed -i '/^catalogue\/values.cpp$/d' "$tree/scripts/size-allowlist.txt"
echo no/such/file.cpp >>"$tree/scripts/size-allowlist.txt"
expect fail "no/such/file.cpp is not in the tree" "a stale line of the allowlist is refused"
sed -i '/^no\/such\/file.cpp$/d; /^catalogue\/values.h$/d' "$tree/scripts/size-allowlist.txt"
for ((i = 0; i < 200; i++)); do echo "// line $i"; done >"$tree/tests/long_test.cpp"
function_of 120 >>"$tree/tests/long_test.cpp"
expect pass "every include follows" "tests/ has no size limits"
rm "$tree/tests/long_test.cpp"

# A build whose include path gives device/ a folder the table denies it.
build=$scratch/build
mkdir -p "$build/layers/ktx6_device" "$build/layers/ktx6_publish"
ln -s "$tree/device" "$build/layers/ktx6_device/device"
ln -s "$tree/publish" "$build/layers/ktx6_publish/publish"
cat >"$build/compile_commands.json" <<JSON
[{"directory": "$build", "file": "$tree/device/ktx6.cpp",
  "command": "c++ -I$build/layers/ktx6_device -c $tree/device/ktx6.cpp"},
 {"directory": "$build", "file": "$tree/publish/snapshot.cpp",
  "command": "c++ -I$build/layers/ktx6_publish -I$build/layers/ktx6_device -c $tree/publish/snapshot.cpp"}]
JSON
expect pass "every include follows" "include paths that follow the table pass" --build "$build"
sed -i "s|-I$build/layers/ktx6_device -c|-I$build/layers/ktx6_device -I$build/layers/ktx6_publish -c|" \
    "$build/compile_commands.json"
expect fail "device/ktx6.cpp: its include path $build/layers/ktx6_publish gives it publish" \
    "an include path giving device/ the publish/ folder is refused" --build "$build"

# The same through a file of CMake's unity build, which includes the sources.
unity=$build/device/CMakeFiles/ktx6_device.dir/Unity
mkdir -p "$unity"
printf '/* generated by CMake */\n\n#include "%s"\n' "$tree/device/ktx6.cpp" >"$unity/unity_0_cxx.cxx"
cat >"$build/compile_commands.json" <<JSON
[{"directory": "$build", "file": "$unity/unity_0_cxx.cxx",
  "command": "c++ -I$build/layers/ktx6_device -I$build/layers/ktx6_publish -c $unity/unity_0_cxx.cxx"}]
JSON
expect fail "device/ktx6.cpp: its include path $build/layers/ktx6_publish gives it publish" \
    "a unity build's file is checked as the sources it includes" --build "$build"

[ "$failures" -eq 0 ] || { echo "$failures cases failed"; exit 1; }

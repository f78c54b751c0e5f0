#!/usr/bin/env bash
# Builds the plug-in against a copy of the framework headers in another
# folder (KTX6_FRAMEWORK_INCLUDE), as an integrator does with the real
# framework's SDK, and checks that the copy and only the copy was used.
set -euo pipefail
cd "$(dirname "$0")/.."

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-framework-include: $*" >&2; exit 1; }

mkdir -p "$scratch/sdk/qel"
cp contract/qel/framework.h contract/qel/provider.h "$scratch/sdk/qel/"

# A folder without the contract's two headers is refused at configure time.
mkdir -p "$scratch/empty"
if cmake -S . -B "$scratch/refused" -DKTX6_FRAMEWORK_INCLUDE="$scratch/empty" \
    -DKTX6_BUILD_TESTS=OFF -DKTX6_BUILD_TOOLS=OFF >"$scratch/refused.log" 2>&1; then
    fail "a folder without qel/framework.h was accepted"
fi
grep -q "has no qel/framework.h" "$scratch/refused.log" || fail "the refusal does not name the header"

cmake -S . -B "$scratch/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKTX6_FRAMEWORK_INCLUDE="$scratch/sdk" -DKTX6_BUILD_TESTS=OFF -DKTX6_BUILD_TOOLS=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$scratch/build" --target ktx6 -j"${JOBS:-$(nproc)}" >/dev/null

# Every plug-in source saw the copy, and none saw our headers. A source
# built without the contract (the compact JSON writer) includes none of it.
commands="$scratch/build/compile_commands.json"
plugin_sources=$(jq -r \
    '[.[] | select(.file | test("/(device|acquisition|publish|alarms|plugin)/"))] | length' "$commands")
[ "$plugin_sources" -gt 0 ] || fail "no plug-in source in the compile commands"
with_copy=$(jq -r --arg sdk "$scratch/sdk" \
    '[.[] | select(.file | test("/(device|acquisition|publish|alarms|plugin)/"))
          | select(.command | contains("-I" + $sdk))] | length' "$commands")
[ "$with_copy" -gt 0 ] || fail "no plug-in source used the copy"
while read -r file; do
    ! grep -Eq '#include [<"]qel/' "$file" || fail "$file includes the contract without the copy"
done < <(jq -r --arg sdk "$scratch/sdk" \
    '.[] | select(.file | test("/(device|acquisition|publish|alarms|plugin)/"))
         | select(.command | contains("-I" + $sdk) | not) | .file' "$commands")
# Ours are contract/qel/, seen through the include root of qel_contract.
ours=$(jq -r --arg ours "$scratch/build/layers/qel_contract" --arg src "$PWD/contract" \
    '[.[] | select(.file | test("/(device|acquisition|publish|alarms|plugin)/"))
          | select(.command | contains($ours) or contains($src))] | length' \
    "$commands")
[ "$ours" -eq 0 ] || fail "$ours plug-in sources also saw contract/"

plugin="$scratch/build/plugin/libktx6.so"
exports=$(nm -D --defined-only "$plugin" | awk '$2 == "T" {print $3}')
[ "$exports" = "get_providers" ] || fail "the plug-in exports: $exports"
echo "check-framework-include: the plug-in builds against a copy of the contract headers"

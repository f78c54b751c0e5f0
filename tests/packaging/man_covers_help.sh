#!/bin/sh
# Every option a tool's --help names appears in its man page.
#   man_covers_help.sh TOOL PAGE.1
set -eu
tool=$1 page=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$tool" --help >"$scratch/help"
grep -oE -- '--[a-z0-9][a-z0-9-]*' "$scratch/help" | sort -u >"$scratch/options"
count=$(wc -l <"$scratch/options")
[ "$count" -ge 5 ] || { echo "only $count options found in $tool --help"; exit 1; }

# The page's text as a reader sees it: roff's \- is a dash, font changes vanish.
sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\[,/]//g' "$page" >"$scratch/text"
missing=0
while read -r option; do
    grep -qE -- "${option}([^a-z0-9-]|\$)" "$scratch/text" || { echo "missing from $page: $option"; missing=1; }
done <"$scratch/options"
[ "$missing" -eq 0 ] && echo "$page names all $count options of --help"
exit "$missing"

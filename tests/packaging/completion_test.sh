#!/usr/bin/env bash
# The bash completion offers what ktx6-host --help names.
#   completion_test.sh COMPLETION_SCRIPT KTX6_HOST
set -euo pipefail
source "$1"
host=$2
failures=0
# complete WORD... : COMPREPLY for the last word of the command line.
complete_line() {
    COMP_WORDS=("$host" "$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _ktx6_complete
    printf '%s\n' "${COMPREPLY[*]}"
}
expect() {
    local want=$1; shift
    local got
    got=$(complete_line "$@")
    if [ "$got" = "$want" ]; then echo "ok: '$*' -> '$got'"; else echo "FAIL: '$*' -> '$got', expected '$want'"; failures=$((failures + 1)); fi
}

# Every option of --help is offered after "--".
all=$(complete_line --)
for option in $("$host" --help | grep -oE -- '--[a-z0-9][a-z0-9-]*' | sort -u); do
    [[ " $all " == *" $option "* ]] || { echo "FAIL: $option not offered"; failures=$((failures + 1)); }
done
expect "--serial" --seri
expect "--stop-bits" --stop
# Choices written A|B in --help complete as words, also after "=".
expect "N E O" --parity ""
expect "E" --parity E
expect "3 4" --function ""
expect "O" --parity=O
# A flag takes no value: the next word is an option again.
expect "--rs485" --rs485 --rs4
# A number or an address has nothing to complete.
expect "" --unit ""
# Files for FILE.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/settings.json"
expect "$dir/settings.json" --settings "$dir/sett"
exit $((failures > 0))

#!/usr/bin/env bash
# The machine's own apt sources files, one a line, for mmdebstrap: a root made
# from them gets the same archive, mirror or proxy as this machine's packages.
#   scripts/apt-sources.sh           the files
#   scripts/apt-sources.sh --suite   the release they are for (bookworm)
set -euo pipefail
if [ "${1:-}" = --suite ]; then
  . /etc/os-release
  echo "${KTX6_SUITE:-${VERSION_CODENAME:-bookworm}}"
  exit 0
fi
found=0
[ -s /etc/apt/sources.list ] && grep -q '^[[:space:]]*deb' /etc/apt/sources.list &&
  { echo /etc/apt/sources.list; found=1; }
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  echo "$f"
  found=1
done
((found)) || { echo "apt-sources: no apt sources in /etc/apt" >&2; exit 1; }

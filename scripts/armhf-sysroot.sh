#!/usr/bin/env bash
# Makes the armhf gateway's libraries and headers into a folder of their own,
# build/sysroot-armhf, from Debian's armhf packages, without installing any of
# them on this machine: no foreign architecture, no :armhf package, nothing
# upgraded. The cross build (cmake/toolchain-armhf.cmake) compiles and links
# against it, its tests run under `qemu-arm -L` it, and the armhf packages'
# dependencies are computed from its libraries.
#   scripts/armhf-sysroot.sh            make it, or keep the one there if it was
#                                       made from the same package list
#   scripts/armhf-sysroot.sh --print    print the folder and stop
# Needs mmdebstrap (scripts/setup.sh --with armhf installs it). As root it
# extracts directly; otherwise mmdebstrap picks its unshare mode.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

# The target's -dev packages; their libraries and libc6 come with them.
packages=(libc6-dev libstdc++-12-dev libjsoncpp-dev libboost-dev libboost-date-time-dev
          libgtest-dev libgmock-dev libmodbus-dev libsqlite3-dev libmosquitto-dev
          libssl-dev libelf-dev zlib1g-dev rapidjson-dev libsystemd-dev
          libtomlplusplus-dev)
sysroot=$PWD/build/sysroot-armhf
if [ "${1:-}" = --print ]; then echo "$sysroot"; exit 0; fi

say() { echo "sysroot: $*" >&2; }
suite=$(bash scripts/apt-sources.sh --suite)
# The stamp names what the folder was made from: the package list, this
# script, and its path, which the package database below lists files by.
stamp_text="suite $suite
path $sysroot
packages ${packages[*]}
script $(sha256sum <"$self" | cut -d' ' -f1)"
stamp=$sysroot/.ktx6-sysroot
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; then
  say "$sysroot is current"
  exit 0
fi

command -v mmdebstrap >/dev/null || { say "mmdebstrap is missing (scripts/setup.sh --with armhf)"; exit 1; }
mapfile -t sources < <(bash scripts/apt-sources.sh)
((${#sources[@]})) || exit 1

mkdir -p build
log=build/sysroot-armhf.log
rm -rf "$sysroot" "$sysroot.tmp"
say "extracting ${#packages[@]} packages and their dependencies for armhf ($suite; log: $log)"
list=$(IFS=,; echo "${packages[*]}")
if ! mmdebstrap --variant=extract --architectures=armhf --skip=cleanup/apt/cache \
       --include="$list" "$suite" "$sysroot.tmp" "${sources[@]}" </dev/null >"$log" 2>&1; then
  say "mmdebstrap failed; the end of $log:"
  tail -n 20 "$log" >&2
  exit 1
fi

# A package database for dpkg-shlibdeps (DPKG_ADMINDIR): each package's files
# under the sysroot's absolute path, with its symbols and shlibs files, so the
# packages' Depends come from the real libraries as they would on a machine
# with the libraries installed.
db=$sysroot.tmp/var/lib/ktx6-shlibdeps
mkdir -p "$db/info" "$db/updates" "$db/triggers"
: >"$db/status"
echo armhf >"$db/arch"
echo 1 >"$db/info/format"
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
n=0
for deb in "$sysroot.tmp"/var/cache/apt/archives/*.deb; do
  pkg=$(dpkg-deb -f "$deb" Package)
  arch=$(dpkg-deb -f "$deb" Architecture)
  name=$pkg
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] && name=$pkg:$arch
  { dpkg-deb -f "$deb"; echo "Status: install ok installed"; echo; } >>"$db/status"
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' |
    awk -v root="$sysroot" '$0 == "/" { next } { print root $0 }' >"$db/info/$name.list"
  rm -rf "$control"/*
  dpkg-deb -e "$deb" "$control"
  for f in symbols shlibs; do
    [ -f "$control/$f" ] && cp "$control/$f" "$db/info/$name.$f"
  done
  n=$((n + 1))
done
# Only the libraries and headers stay: qemu-arm -L looks up every absolute
# path in the sysroot first, and its dev/, etc/ or tmp/ would stand in for
# the machine's (a pty opened through its dev/ptmx has no name in /dev/pts).
find "$sysroot.tmp" -mindepth 1 -maxdepth 1 ! -name usr ! -name lib ! -name var -exec rm -rf {} +
find "$sysroot.tmp/var" -mindepth 1 -maxdepth 1 ! -name lib -exec rm -rf {} +
find "$sysroot.tmp/var/lib" -mindepth 1 -maxdepth 1 ! -name ktx6-shlibdeps -exec rm -rf {} +
# A library's absolute link (libz.so -> /lib/...) points out of the sysroot:
# made relative, it names the sysroot's own file.
find "$sysroot.tmp/usr" "$sysroot.tmp/lib" -type l -lname '/*' 2>/dev/null | while read -r link; do
  target=$(readlink "$link")
  ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot.tmp$target")" "$link"
done
mv "$sysroot.tmp" "$sysroot"
echo "$stamp_text" >"$stamp"
say "$sysroot: $n packages, $(du -sh "$sysroot" | cut -f1)"

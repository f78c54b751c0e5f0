#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libjsoncpp-dev libboost-dev libboost-date-time-dev
  libgtest-dev libgmock-dev
  libmodbus-dev libsqlite3-dev
  clang libclang-rt-14-dev
)

# ktx6-abi-check reads ELF files with elfutils' libelf.
packages+=(libelf-dev)

# North-bound MQTT: libmosquitto for the runner, the broker, its clients and openssl for the tests.
packages+=(libmosquitto-dev libmosquitto-dev:armhf mosquitto mosquitto-clients openssl)

# Benchmarks (bench/run.sh): Google Benchmark, callgrind and massif.
packages+=(libbenchmark-dev valgrind)

# The 32-bit ARM gateway: cross compiler, emulator for the tests, and the
# target's own copies of the libraries from Debian's multiarch archive.
packages+=(
  g++-arm-linux-gnueabihf qemu-user file dpkg-dev
  libjsoncpp-dev:armhf libboost-dev:armhf libboost-date-time-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
  libmodbus-dev:armhf libsqlite3-dev:armhf libelf-dev:armhf
)
# The runner's web view (cpp-httplib, Chart.js); python3 and promtool run its tests.
packages+=(libcpp-httplib-dev libjs-chart.js python3 prometheus)
# --with browser (the test stage only): headless Chromium and a CJK font for the page's test.
if [[ " $* " == *" --with browser "* ]]; then packages+=(chromium chromium-driver fonts-wqy-zenhei); fi

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture armhf; else sudo dpkg --add-architecture armhf; fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

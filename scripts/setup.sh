#!/usr/bin/env bash
# Installs the Debian packages a job needs, and only those, never upgrading a
# package that is already installed.
#   scripts/setup.sh                      the native build, its tests and the
#                                         runner's outputs and web view
#   scripts/setup.sh --with STAGE ...     adds stages (repeatable, or a comma list):
#     armhf       cross build for the gateway and its tests under qemu-arm
#     sanitizers  clang and its sanitizer runtimes (scripts/test-sanitizers.sh)
#     fuzz        libFuzzer (scripts/fuzz.sh)
#     bench       Google Benchmark, callgrind, massif and the Modbus peers
#                 bench/run.sh compares with
#     browser     headless Chromium and its driver for the web view's tests
#     broker      a Mosquitto broker and its clients for the MQTT tests
#     checks      the tools the tests read outputs back with: lintian,
#                 systemd-analyze, promtool, tmux, jq, sqlite3, openssl
#     all         every stage above (scripts/test.sh)
# One line per stage goes to standard error; apt's own output goes to
# build/setup.log. When a stage cannot be installed without upgrading a
# package already on the machine, it names them and stops (exit 3).
set -euo pipefail
cd "$(dirname "$0")/.."

all_stages=(armhf sanitizers fuzz bench browser broker checks)
stages=(base)
while (($#)); do
  case $1 in
    --with) (($# >= 2)) || { echo "setup: --with needs a stage" >&2; exit 2; }
            IFS=, read -ra asked <<<"$2"; shift 2 ;;
    --with=*) IFS=, read -ra asked <<<"${1#--with=}"; shift ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "setup: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
  for s in "${asked[@]}"; do
    if [ "$s" = all ]; then stages+=("${all_stages[@]}"); continue; fi
    [[ " ${all_stages[*]} " == *" $s "* ]] || { echo "setup: unknown stage '$s' (${all_stages[*]} all)" >&2; exit 2; }
    stages+=("$s")
  done
done

packages_of() {
  case $1 in
    base) echo build-essential cmake pkg-config \
               libjsoncpp-dev libboost-dev libboost-date-time-dev \
               libgtest-dev libgmock-dev libmodbus-dev libsqlite3-dev zlib1g-dev \
               libjs-chart.js libmosquitto-dev libelf-dev python3 \
               rapidjson-dev help2man ;;
    # The target's own copies of the libraries come from Debian's multiarch archive.
    armhf) echo g++-arm-linux-gnueabihf qemu-user file dpkg-dev \
                libjsoncpp-dev:armhf libboost-dev:armhf libboost-date-time-dev:armhf \
                libgtest-dev:armhf libgmock-dev:armhf libmodbus-dev:armhf \
                libsqlite3-dev:armhf libmosquitto-dev:armhf libelf-dev:armhf zlib1g-dev:armhf ;;
    sanitizers | fuzz) echo clang libclang-rt-14-dev ;;
    # The peers compared with in bench/peers.sh too.
    bench) echo libbenchmark-dev valgrind python3 mbpoll python3-pymodbus python3-serial \
                python3-serial-asyncio ;;
    # A CJK font, so the page's screenshots show the signal names.
    browser) echo chromium chromium-driver fonts-wqy-zenhei ;;
    # openssl makes the broker's certificates for the TLS tests.
    broker) echo mosquitto mosquitto-clients openssl ;;
    checks) echo lintian systemd file dpkg-dev prometheus tmux jq sqlite3 openssl ;;
  esac
}

mkdir -p build
log=build/setup.log
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -q --no-install-recommends --no-upgrade -o DPkg::Lock::Timeout=300)
updated=0

say() { echo "setup: $*" >&2; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
update_once() {
  ((updated)) && return 0
  "${sudo[@]}" apt-get update -q >>"$log" 2>&1 || { say "apt-get update failed (see $log)"; exit 1; }
  updated=1
}

# Before armhf exists as a foreign architecture: a library installed for both
# architectures must be at one version in both, so the pair we would pull in
# (libc6, libstdc++6, ...) must already be the archive's version natively.
check_multiarch_pairs() {
  local stale=() p inst cand
  for p in libc6 libstdc++6 libgcc-s1; do
    installed "$p" || continue
    inst=$(dpkg-query -W -f='${Version}' "$p")
    cand=$(apt-cache policy "$p" | awk '/Candidate:/{print $2}')
    [ -z "$cand" ] || [ "$cand" = "$inst" ] || stale+=("$p $inst -> $cand")
  done
  if ((${#stale[@]})); then
    say "armhf: the armhf libraries would upgrade these packages of the machine:"
    printf '  %s\n' "${stale[@]}" >&2
    say "armhf: not added; upgrade them yourself first if that is wanted"
    exit 3
  fi
}

install_stage() {
  local stage=$1 missing=() p upgrades
  for p in $(packages_of "$stage"); do installed "$p" || missing+=("$p"); done
  if ((${#missing[@]} == 0)); then
    say "$stage: installed"
    return
  fi
  if [ "$stage" = armhf ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
    update_once
    check_multiarch_pairs
    "${sudo[@]}" dpkg --add-architecture armhf
    updated=0
  fi
  update_once
  # apt's --no-upgrade keeps the named packages; a dependency can still be
  # upgraded (a multiarch pair moves in lockstep), so a dry run looks first.
  local plan
  if ! plan=$("${sudo[@]}" apt-get install -s "${apt_opts[@]}" "${missing[@]}" 2>&1); then
    echo "$plan" >>"$log"
    say "$stage: apt cannot install ${missing[*]} (see $log)"
    exit 1
  fi
  upgrades=$(awk '/^Inst [^ ]+ \[/{print "  " $2 " " $3 " -> " $4}' <<<"$plan" | tr -d '[](')
  if [ -n "$upgrades" ]; then
    say "$stage: installing ${missing[*]} would upgrade packages already installed:"
    echo "$upgrades" >&2
    say "$stage: nothing installed; upgrade them yourself first if that is wanted"
    exit 3
  fi
  say "$stage: installing ${#missing[@]} packages (log: $log)"
  echo "== $stage: ${missing[*]}" >>"$log"
  "${sudo[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}" >>"$log" 2>&1 ||
    { say "$stage: apt-get install failed (see $log)"; exit 1; }
}

declare -A done_stage=()
for s in "${stages[@]}"; do
  # sanitizers and fuzz share their packages: one line for both.
  key=$s
  [ "$s" = fuzz ] && key=sanitizers
  [ -n "${done_stage[$key]:-}" ] && continue
  done_stage[$key]=1
  install_stage "$s"
done

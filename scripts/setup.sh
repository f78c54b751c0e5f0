#!/usr/bin/env bash
# Installs the Debian packages a job needs, and only those, never upgrading a
# package that is already installed.
#   scripts/setup.sh                      the native build, its tests and the
#                                         runner's outputs and web view
#   scripts/setup.sh --with STAGE ...     adds stages (repeatable, or a comma list):
#     armhf       cross build for the gateway and its tests under qemu-arm: the
#                 cross compiler and qemu-user on this machine, the target's
#                 libraries in build/sysroot-armhf (scripts/armhf-sysroot.sh),
#                 never as :armhf packages of this machine
#     sanitizers  clang and its sanitizer runtimes (scripts/test-sanitizers.sh)
#     fuzz        libFuzzer (scripts/fuzz.sh), and llvm-cov for a campaign's
#                 coverage report (scripts/fuzz.sh --campaign)
#     bench       Google Benchmark, callgrind, massif and the Modbus peers
#                 bench/run.sh compares with
#     browser     headless Chromium and its driver for the web view's tests
#     broker      a Mosquitto broker and its clients for the MQTT tests
#     checks      the tools the tests read outputs back with: lintian,
#                 systemd-analyze, promtool, tmux, jq, sqlite3, openssl
#     all         every stage above (scripts/test.sh)
# One line per stage goes to standard error; apt's own output goes to
# build/setup.log. When a package cannot be installed without upgrading one
# already on the machine, an older version of it that can (the one of the
# library installed here) is taken; failing that, lintian, which only reads
# files, goes into a root of its own, build/tools-root (made by mmdebstrap
# from the same archive), and scripts/check-packages.sh runs it there; any
# other stops the set-up, naming the upgrades (exit 3).
#
# Older versions of this script added armhf as a foreign architecture and
# installed the target's libraries on the machine. To remove them:
#   apt-get purge '?architecture(armhf)'
#   dpkg --remove-architecture armhf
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
               libsystemd-dev libjs-chart.js libmosquitto-dev libssl-dev libelf-dev python3 \
               rapidjson-dev help2man libtomlplusplus-dev ;;
    # The target's libraries are not installed here: mmdebstrap extracts
    # them into the sysroot.
    armhf) echo g++-arm-linux-gnueabihf qemu-user file dpkg-dev mmdebstrap ;;
    sanitizers) echo clang libclang-rt-14-dev ;;
    # llvm-14: llvm-cov and llvm-profdata of the compiler's version.
    fuzz) echo clang libclang-rt-14-dev llvm-14 ;;
    # The peers compared with in bench/peers.sh too; sqlite3 reads bench/history.sh's files.
    bench) echo libbenchmark-dev valgrind python3 mbpoll python3-pymodbus python3-serial \
                python3-serial-asyncio sqlite3 ;;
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

# The upgrades in a dry run of apt-get install, one "  name old -> new" a line.
upgrades_in() { awk '/^Inst [^ ]+ \[/{print "  " $2 " " $3 " -> " $4}' <<<"$1" | tr -d '[]('; }

# A -dev package of a newer point release wants its library at that release
# too; the archive often still has the version of the library installed here
# (a release's own next to its updates). The newest version of the package
# that installs without upgrading anything, if there is one.
version_without_upgrades() {
  local v
  for v in $(apt-cache madison "$1" 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}'); do
    if [ -z "$(upgrades_in "$("${sudo[@]}" apt-get install -s "${apt_opts[@]}" "$1=$v" 2>&1)")" ]; then
      echo "$v"
      return 0
    fi
  done
  return 1
}

# Tools that only read the files they are given, so they can run from a root
# of their own (chroot) when this machine cannot take them without upgrades:
# lintian's Perl modules are rebuilt at each point release and want its perl.
may_run_rooted=(lintian)
tools_root=build/tools-root
make_tools_root() {
  local stamp=$tools_root/.ktx6-tools-root text="packages $*"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$text" ]; then return 0; fi
  command -v mmdebstrap >/dev/null || {
    update_once
    "${sudo[@]}" apt-get install "${apt_opts[@]}" mmdebstrap >>"$log" 2>&1 ||
      { say "apt-get install mmdebstrap failed (see $log)"; exit 1; }
  }
  local sources
  mapfile -t sources < <(bash scripts/apt-sources.sh)
  "${sudo[@]}" rm -rf "$tools_root"
  echo "== tools root: $*" >>"$log"
  "${sudo[@]}" mmdebstrap --variant=apt --include="$(IFS=,; echo "$*")" \
      "$(bash scripts/apt-sources.sh --suite)" "$tools_root" "${sources[@]}" </dev/null >>"$log" 2>&1 ||
    { say "mmdebstrap of $tools_root failed (see $log)"; exit 1; }
  echo "$text" | "${sudo[@]}" tee "$stamp" >/dev/null
}

install_stage() {
  local stage=$1 missing=() p upgrades
  for p in $(packages_of "$stage"); do installed "$p" || missing+=("$p"); done
  if ((${#missing[@]} == 0)); then
    say "$stage: installed"
    return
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
  upgrades=$(upgrades_in "$plan")
  if [ -n "$upgrades" ]; then
    # Which of them: those that may run from a root of their own go there.
    local native=() rooted=() refused=() pinned
    for p in "${missing[@]}"; do
      if [ -z "$(upgrades_in "$("${sudo[@]}" apt-get install -s "${apt_opts[@]}" "$p" 2>&1)")" ]; then
        native+=("$p")
      elif pinned=$(version_without_upgrades "$p"); then
        native+=("$p=$pinned")
      elif [[ " ${may_run_rooted[*]} " == *" $p "* ]]; then
        rooted+=("$p")
      else
        refused+=("$p")
      fi
    done
    if ((${#refused[@]})); then
      say "$stage: installing ${refused[*]} would upgrade packages already installed:"
      echo "$upgrades" >&2
      say "$stage: nothing installed; upgrade them yourself first if that is wanted"
      exit 3
    fi
    if ((${#rooted[@]})); then
      say "$stage: ${rooted[*]} would upgrade packages of this machine; into $tools_root instead"
      make_tools_root "${rooted[@]}"
    fi
    missing=("${native[@]}")
    ((${#missing[@]})) || return 0
  fi
  say "$stage: installing ${#missing[@]} packages (log: $log)"
  echo "== $stage: ${missing[*]}" >>"$log"
  "${sudo[@]}" apt-get install "${apt_opts[@]}" "${missing[@]}" >>"$log" 2>&1 ||
    { say "$stage: apt-get install failed (see $log)"; exit 1; }
}

declare -A done_stage=()
for s in "${stages[@]}"; do
  [ -n "${done_stage[$s]:-}" ] && continue
  done_stage[$s]=1
  install_stage "$s"
  # The target's libraries, once the tools that extract them are here.
  if [ "$s" = armhf ]; then bash scripts/armhf-sysroot.sh; fi
done

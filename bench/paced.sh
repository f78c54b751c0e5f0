# Shared by the wire, peers and many-devices sections (sourced, not run):
# the paced simulator on a pseudo-terminal, the poll plan, medians and the
# line arithmetic.
build=${KTX6_BENCH_BUILD:-build/bench}
out=${KTX6_BENCH_OUT:-$(mktemp -d)}
mkdir -p "$out"
sim=$build/tools/ktx6-sim/ktx6-sim
host=$build/tools/ktx6-host/ktx6-host
plan_tool=$build/bench/poll_plan
for tool in "$sim" "$host" "$plan_tool"; do
  [ -x "$tool" ] || { echo "$(basename "$0"): $tool is not built (run bench/run.sh)" >&2; exit 1; }
done

# The device's 31 blocks, "first count" a line, from its own table.
plan_file=$out/poll_plan.txt
"$plan_tool" >"$plan_file"

sim_pid=
# start_sim BAUD [ktx6-sim options...]: a paced simulator on a fresh pty; sets $pty.
# The simulator's first line (its pty path or port), waited for up to 5 s.
first_line() {
  local line=
  for _ in $(seq 100); do
    line=$(head -n1 "$1")
    [ -n "$line" ] && break
    sleep 0.05
  done
  [ -n "$line" ] || { echo "$(basename "$0"): the simulator named no endpoint: $(cat "$1")" >&2; exit 1; }
  echo "$line"
}

start_sim() {
  local baud=$1
  shift
  local log
  log=$(mktemp "$out/sim.XXXXXX")
  "$sim" --pty --pace --baud "$baud" --static --seed 1 "$@" >"$log" 2>&1 &
  sim_pid=$!
  pty=$(first_line "$log")
}
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=
}
trap stop_sim EXIT

# Median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The runner's round time from its --stats line (standard error).
stat_of() { grep -o "\"$1\":[0-9.]*" | tail -n1 | cut -d: -f2; }

# need_packages PKG...: installs the Debian packages that are missing.
need_packages() {
  local p missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends --no-upgrade \
    "${missing[@]}" >"$out/apt.log" 2>&1 ||
    { echo "$(basename "$0"): cannot install ${missing[*]}; see $out/apt.log" >&2; exit 1; }
}
# Debian's own python: CPU times to the microsecond (the shell's are in ticks).
python=/usr/bin/python3
need_packages python3

# cpu_of FILE CMD...: runs CMD and writes the user + system CPU seconds that
# it and every process under it took into FILE (getrusage of the children).
# A shell function runs as: cpu_of FILE bash -c "$(declare -f f); f".
cpu_of() {
  local file=$1
  shift
  "$python" -c '
import resource, subprocess, sys
rc = subprocess.call(sys.argv[2:])
u = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as f:
    f.write("%.6f\n" % (u.ru_utime + u.ru_stime))
sys.exit(rc)' "$file" "$@"
}

# The line floor of one round in ms: every block's request (8 bytes) and
# reply (5 + 2 x count) at bits per character / baud, and two 3.5-character
# silences per request (1.75 ms each above 19200 baud).
bits=10  # 8N1: start, 8 data bits, stop
floor_ms() {
  awk -v baud="$1" -v bits="$bits" '
    { req += 8; rep += 5 + 2 * $2; n++ }
    END {
      sil = baud > 19200 ? 1.75 : 3.5 * bits * 1000 / baud
      printf "%.3f\n", (req + rep) * bits * 1000 / baud + 2 * n * sil
    }' "$plan_file"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

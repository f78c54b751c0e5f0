#!/usr/bin/env bash
# The plug-in's own cost: Google Benchmark medians, callgrind instruction
# counts per operation and massif heap per device, printed as one table.
# A rebuild (forced, then 803) is the tree alone; the 801 text is made at the
# first 801 after a rebuild, so that row carries the compact writer.
# Run by bench/run.sh, which builds the programs first; alone:
#   KTX6_BENCH_BUILD=build/bench bash bench/plugin_cost.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KTX6_BENCH_BUILD:-build/bench}
out=${KTX6_BENCH_OUT:-$(mktemp -d)}
reps=${KTX6_BENCH_REPS:-5}
cg_n=${KTX6_BENCH_CG_N:-20}
bench=$build/bench/plugin_bench
ops=$build/bench/plugin_ops
mkdir -p "$out"

for tool in "$bench" "$ops"; do
  [ -x "$tool" ] || { echo "plugin_cost: $tool is not built (run bench/run.sh)" >&2; exit 1; }
done
for tool in valgrind awk; do
  command -v "$tool" >/dev/null || { echo "plugin_cost: $tool is missing (scripts/setup.sh)" >&2; exit 1; }
done

# --- timings: one run of the suite, medians of the repetitions ----------------
"$bench" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/plugin_bench.json" --benchmark_out_format=json \
  --benchmark_color=false --benchmark_time_unit=ns >"$out/plugin_bench.txt" 2>&1

# name -> median and standard deviation of CPU time, in ns (console columns:
# name, time, unit, CPU time, unit, iterations).
stat() {
  awk -v n="$1_$2" '$1 == n && $5 == "ns" { print $4; found = 1 }
    END { if (!found) { print "plugin_cost: no " n " in the benchmark output" > "/dev/stderr"; exit 1 } }' \
    "$out/plugin_bench.txt"
}
median() { stat "$1" median; }
stddev() { stat "$1" stddev; }

# --- instructions: N runs of an operation less a run with none ---------------
cg_ops=(round rebuild 801-rebuild 801-cached 803 copy names round-names)
for op in "${cg_ops[@]}"; do
  for n in 0 "$cg_n"; do
    valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.$op.$n" \
      "$ops" "$op" "$n" >/dev/null 2>"$out/callgrind.$op.$n.log" &
  done
done
wait
total() { awk '/^totals:/ { print $2 }' "$out/callgrind.$1.$2"; }
per_op() { echo $(( ($(total "$1" "$cg_n") - $(total "$1" 0)) / cg_n )); }

# Inclusive instructions of what `caller` calls in `callee`, per operation.
callee_ir() {
  local op=$1 caller=$2 callee=$3 n
  for n in 0 "$cg_n"; do
    callgrind_annotate --inclusive=yes --tree=calling "$out/callgrind.$op.$n" 2>/dev/null |
      awk -v caller="$caller" -v callee="$callee" '
        / \*  / { inside = index($0, caller) > 0; next }
        /^$/ { inside = 0 }
        inside && / >   / && index($0, callee) { gsub(",", "", $1); sum += $1 }
        END { print sum + 0 }'
  done | { read -r base; read -r full; echo $(( (full - base) / cg_n )); }
}
own_ir() {
  local op=$1 fn=$2 n
  for n in 0 "$cg_n"; do
    callgrind_annotate --inclusive=yes "$out/callgrind.$op.$n" 2>/dev/null |
      awk -v fn="$fn" '!done && index($0, fn) { gsub(",", "", $1); print $1; done = 1 }'
  done | { read -r base; read -r full; echo $(( (full - base) / cg_n )); }
}

# --- heap: massif snapshot with N devices alive, less the one with none -------
for n in 0 1 32; do
  valgrind --tool=massif --massif-out-file="$out/massif.$n.out" \
    "$ops" devices "$n" "$out/massif.$n.snapshot" >"$out/massif.$n.log" 2>&1
done
heap() { awk -F= -v k="$2" '$1 == k { print $2 }' "$out/massif.$1.snapshot"; }

"$ops" facts 0 >"$out/facts.txt" 2>/dev/null
fact() { awk -v k="$1" '$1 == k { print $2 }' "$out/facts.txt"; }

# --- the table -----------------------------------------------------------------
us() { awk -v t="$1" 'BEGIN { if (t >= 1000) printf "%.1f us", t / 1000; else printf "%.0f ns", t }'; }
cv() { awk -v s="$1" -v m="$2" 'BEGIN { printf "%.1f%%", 100 * s / m }'; }
group() { printf "%'d" "$1" 2>/dev/null || printf "%d" "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { r = a / b; printf (r >= 10 ? "%.0f" : "%.2f"), r }'; }
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f%%", 100 * a / b }'; }

declare -A ir
for op in "${cg_ops[@]}"; do ir[$op]=$(per_op "$op"); done

rows=(
  "BM_Round|round|round: 31 replies, RoundDone, 112 checks"
  "BM_Rebuild|rebuild|snapshot rebuild: the tree only (803)"
  "BM_801_AfterRebuild|801-rebuild|801, first after a round (rebuild + text + copy)"
  "BM_801_NothingNew|801-cached|801 with nothing new"
  "BM_803|803|803 with nothing new"
  "BM_CopyText|copy|memcpy of the 801 text ($(fact text_bytes) bytes)"
  "BM_Serialise||compact writer over the tree (the text of that first 801)"
  "BM_DiagLine||diagnostic line of one control call"
  "BM_RebuildNames|names|the $(fact rebuild_names) member names of a rebuild, formatted (made once per process)"
  "BM_RoundNames|round-names|the 112 ids and names of a round's checks, formatted (made once per process)"
)

for row in "${rows[@]}"; do median "${row%%|*}" >/dev/null; done  # every figure is there

echo "## Plug-in cost"
echo
echo "Time: median CPU time of $reps repetitions (cv = stddev/median). Instructions: callgrind, per operation."
echo
echo "| operation | median | cv | instructions |"
echo "|---|---:|---:|---:|"
for row in "${rows[@]}"; do
  IFS='|' read -r name op label <<<"$row"
  m=$(median "$name")
  i="—"
  [ -n "$op" ] && i=$(group "${ir[$op]}")
  echo "| $label | $(us "$m") | $(cv "$(stddev "$name")" "$m") | $i |"
done

echo
echo "callgrind counts the copy (rep movsb) as one instruction per byte moved: compare"
echo "instruction figures of copies with each other, not with computation."
echo
echo "| ratio | time | instructions |"
echo "|---|---:|---:|"
echo "| 801 with nothing new / memcpy of its text | $(ratio "$(median BM_801_NothingNew)" "$(median BM_CopyText)") | $(ratio "${ir[801-cached]}" "${ir[copy]}") |"
echo "| 801 after a rebuild / 801 with nothing new | $(ratio "$(median BM_801_AfterRebuild)" "$(median BM_801_NothingNew)") | $(ratio "${ir[801-rebuild]}" "${ir[801-cached]}") |"
echo "| 801 after a rebuild / rebuild via 803 | $(ratio "$(median BM_801_AfterRebuild)" "$(median BM_Rebuild)") | $(ratio "${ir[801-rebuild]}" "${ir[rebuild]}") |"
echo "| serialising the tree again / 801 with nothing new | $(ratio "$(median BM_Serialise)" "$(median BM_801_NothingNew)") | — |"
echo "| 801 with nothing new / 803 with nothing new | $(ratio "$(median BM_801_NothingNew)" "$(median BM_803)") | $(ratio "${ir[801-cached]}" "${ir[803]}") |"
echo "| formatting a rebuild's member names, as each rebuild once did / rebuild via 803 | $(ratio "$(median BM_RebuildNames)" "$(median BM_Rebuild)") | $(ratio "${ir[names]}" "${ir[rebuild]}") |"
echo "| formatting a round's check ids and names, as each round once did / round | $(ratio "$(median BM_RoundNames)" "$(median BM_Round)") | $(ratio "${ir[round-names]}" "${ir[round]}") |"

# The text is made in KTX6::snapshot at the first 801 after a rebuild, so the
# writer's share is of that 801; the 803 rebuild is the tree alone.
write_ir=$(callee_ir 801-rebuild 'KTX6::snapshot(' 'Json::FastWriter::write')
check_ir=$(own_ir round 'KTX6::RunCheckThreshold()')
for share in write_ir check_ir; do  # a name callgrind no longer shows
  (( ${!share} > 0 )) || { echo "plugin_cost: $share found no calls in the callgrind output" >&2; exit 1; }
done
echo
echo "| where the time goes | share |"
echo "|---|---:|"
echo "| first 801 after a round: compact writer (instructions) | $(pct "$write_ir" "${ir[801-rebuild]}") |"
echo "| first 801 after a round: compact writer (time, serialising alone / first 801) | $(pct "$(median BM_Serialise)" "$(median BM_801_AfterRebuild)") |"
echo "| first 801 after a round: the rest, tree and copy (instructions) | $(pct $(( ${ir[801-rebuild]} - write_ir )) "${ir[801-rebuild]}") |"
echo "| first 801 after a round: the tree (instructions, rebuild via 803 / first 801) | $(pct "${ir[rebuild]}" "${ir[801-rebuild]}") |"
echo "| 801 text: bytes that are \`\\u\` escapes of the Chinese names | $(pct "$(fact text_escape_bytes)" "$(fact text_bytes)") |"
echo "| round: alarm evaluation (instructions) | $(pct "$check_ir" "${ir[round]}") |"

base=$(heap 0 mem_heap_B)
base_x=$(heap 0 mem_heap_extra_B)
echo
echo "Heap (massif) with N devices alive, each after one round and its first 801, less N = 0:"
echo
echo "| devices | heap | per device | + allocator overhead per device |"
echo "|---:|---:|---:|---:|"
for n in 1 32; do
  h=$(( $(heap "$n" mem_heap_B) - base ))
  x=$(( $(heap "$n" mem_heap_extra_B) - base_x ))
  echo "| $n | $(group "$h") B | $(group $(( h / n ))) B | $(group $(( x / n ))) B |"
done
echo
echo "Per device: the object $(group "$(fact device_object_bytes)") B (record and its completed copy inside)," \
  "the 801 text $(group "$(fact text_bytes)") B, the tree $(fact tree_members) members" \
  "(+ $(fact alert_members) in AlertArray)."
echo
echo "Raw output: $out"

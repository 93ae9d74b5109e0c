#!/usr/bin/env bash
# Sync planning of a large library against the plain stat walk of the same
# player tree. Run by hand:
#   bench/sync_planner_bench.sh [build dir] [work dir]
# Scenarios (50,000 tracks in 5,000 albums, selected by album id):
#   a  an empty player
#   b  every track on the player and up to date (21 MB manifest)
#   c  b with delete-extras on and 5,000 extra files
#   d  b with album art on (every cover present and current)
# Peer: find <root>/Music -type f -printf '%s\n', warm, median of 5.
# Targets: b at most 2x the walk, and the peak resident memory of planning b
# at most 120 MB. The driver measures each plan's peak itself (freed memory
# returned and the kernel's peak reset before each plan), so neither setup
# nor the previous plan counts; the median of the 5 plans is shown, then the
# highest.
# Wall times are the measure; on a busy machine they swing with the load, so
# the CPU time (user + system, all threads) of both sides is printed too.
set -euo pipefail

build=${1:-build}
work=${2:-$(mktemp -d "${TMPDIR:-/tmp}/velquin-plan-bench.XXXXXX")}
driver="$build/bench/bench_sync_planner"
[[ -x $driver ]] || { echo "missing $driver (build the bench targets first)" >&2; exit 1; }

if [[ ! -f $work/library.db ]]; then
  echo "setting up in $work ..."
  "$driver" setup "$work"
fi
root=$(cd "$work/full" && pwd -P)

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

find "$root/Music" -type f -printf '%s\n' >/dev/null  # warm the caches
walk_times=()
walk_cpu_times=()
for _ in 1 2 3 4 5; do
  start=$EPOCHREALTIME
  cpu=$( { /usr/bin/time -f '%U %S' find "$root/Music" -type f -printf '%s\n' >/dev/null; } 2>&1 )
  end=$EPOCHREALTIME
  walk_times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f", e - s }')")
  walk_cpu_times+=("$(awk '{ printf "%.4f", $1 + $2 }' <<<"$cpu")")
done
walk=$(printf '%s\n' "${walk_times[@]}" | median)
walk_cpu=$(printf '%s\n' "${walk_cpu_times[@]}" | median)
printf 'walk (find, median of 5): %.3f s  cpu %.3f s  files: %s\n' "$walk" "$walk_cpu" \
  "$(find "$root/Music" -type f | wc -l)"

for scenario in a b c d; do
  "$driver" run "$work" "$scenario" 1 >/dev/null  # warm
  out=$("$driver" run "$work" "$scenario" 5)
  time_s=$(sed -n 's/^median \([0-9.]*\)$/\1/p' <<<"$out")
  cpu_s=$(sed -n 's/^median cpu //p' <<<"$out")
  peak_kb=$(sed -n 's/^median peak KB //p' <<<"$out")
  max_peak_kb=$(sed -n 's/^max peak KB //p' <<<"$out")
  counts=$(grep '^run 1:' <<<"$out" | sed 's/^.*KB (/(/')
  ratio=$(awk -v t="$time_s" -v w="$walk" 'BEGIN { printf "%.2f", t / w }')
  cpu_ratio=$(awk -v t="$cpu_s" -v w="$walk_cpu" 'BEGIN { printf "%.2f", t / w }')
  printf 'scenario %s: %.3f s  ratio %sx  (cpu %.3f s, %sx)  peak RSS %d MB (max %d MB)  %s\n' "$scenario" \
    "$time_s" "$ratio" "$cpu_s" "$cpu_ratio" "$((peak_kb / 1024))" "$((max_peak_kb / 1024))" "$counts"
done
echo "targets: scenario b ratio <= 2.00x, scenario b peak RSS <= 120 MB"
echo "work folder: $work (remove it when done)"

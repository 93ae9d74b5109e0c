#!/usr/bin/env bash
# The scan benchmark, run by hand (never in CI) on the libraries that
# bench/make_library.sh makes:
#   bench/scan.sh [library folder] [build folder] [library folder without art]
# The library without art (default: the first one's path + "-noart") is made
# with ART=none and as many albums as the first one when it is missing.
# Every row: one warm-up run, then 3 timed runs under /usr/bin/time; the
# table gives the median wall time and the largest peak RSS.
#   (1) stat walk: find -printf '%T@ %s'
#   (2) bare TagLib read of every file (FileRef, audio properties, tags)
#   (3) mutagen File() + length (Debian's python3-mutagen, installed by the
#       script when run as root; skipped when it is missing)
#   (4) first scan, track phase      (5) no-change rescan, track phase
#   (6) album-art pass alone (after a track-phase scan)
#   (7) whole first scan             (8) whole no-change rescan
#   (9) stat walk of the library without art
#   (10) whole no-change rescan of the library without art
# Targets: (4) at least 0.7x the throughput of (2); (5) and (8) at most 2x
# the wall of (1); (10) at most 2x the wall of (9); (8) at most 0.1x the
# wall of (7). Each row also gives the median CPU time (user + system).
# With BASELINE=<build folder> (an earlier version's build) the art pass and
# the whole first scan are then measured for both builds, run for run in
# turn, with their CPU side by side, and the cache files the two builds'
# first scans write are compared by MD5 (they must be identical); set
# COMPARE_ONLY=1 to skip rows (1)-(10).
set -euo pipefail

library="${1:-/tmp/velquin-bench-library}"
build="${2:-$(dirname "$0")/../build}"
driver="$build/bench/bench_scan"
[[ -d $library ]] || { echo "no library at $library: run bench/make_library.sh first" >&2; exit 1; }
[[ -x $driver ]] || { echo "no $driver: build the bench programs first" >&2; exit 1; }
bare="${3:-${library%/}-noart}"
if [[ ! -d $bare ]]; then
  ALBUMS=$(($(find "$library" -mindepth 2 -maxdepth 2 -type d | wc -l))) ART=none \
    "$(dirname "$0")/make_library.sh" "$bare" "$build" >/dev/null
fi

work="$(mktemp -d /tmp/velquin-scan-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
file_list="$work/files.txt"
find "$library" -type f ! -name '*.jpg' >"$file_list"
files=$(wc -l <"$file_list")
echo "library: $library ($files audio files), art threads: ${VELQUIN_ART_THREADS:-default}"

fresh_library() { rm -rf "$XDG_DATA_HOME"; }
scanned_tracks() { fresh_library; "$driver" tracks "$library" >/dev/null; }
scanned_whole() { fresh_library; "$driver" whole "$library" >/dev/null; }
keep() { :; }
# The albums with art, as a first whole scan finds them.
fresh_library
art_found="$("$driver" whole "$library" | sed -n 's/.*art_found=\([0-9]*\).*/\1/p')"
echo "library without art: $bare, albums with art: $art_found"

declare -A wall rss cpu
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# row <key> <label> <set-up before each run> <expected output pattern> <command...>
row() {
  local key="$1" label="$2" setup="$3" expect="$4"
  shift 4
  local walls=() cpus=() peak=0 run output
  for run in 0 1 2 3; do
    "$setup"
    output="$(/usr/bin/time -f '%e %M %U %S' -o "$work/time" "$@" 2>"$work/stderr")" || {
      echo "row $key failed: $(tail -3 "$work/stderr")" >&2
      exit 1
    }
    if [[ -n $expect && ! $output =~ $expect ]]; then
      echo "row $key: unexpected counts: $output (wanted $expect)" >&2
      exit 1
    fi
    ((run == 0)) && continue  # warm-up
    read -r seconds kib user system <"$work/time"
    walls+=("$seconds")
    cpus+=("$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }')")
    ((kib > peak)) && peak=$kib
  done
  wall[$key]="$(printf '%s\n' "${walls[@]}" | sort -g | sed -n 2p)"
  cpu[$key]="$(printf '%s\n' "${cpus[@]}" | median)"
  rss[$key]=$peak
  printf '(%s) %-34s %8.2f s %8d KiB %8.2f s CPU   %s\n' "$key" "$label" "${wall[$key]}" "${rss[$key]}" "${cpu[$key]}" \
    "$output"
}

# ---- the baseline build beside this one ----
# compare <label> <set-up> <mode> [folder]: RUNS (default 5) runs of each
# build in turn after one warm-up each; the medians of wall and CPU.
compare() {
  local label="$1" setup="$2" mode="$3" folder="${4:-}" run which
  declare -A cpus=() walls=()
  for run in $(seq 0 "${RUNS:-5}"); do
    for which in before after; do
      local driver_now="$driver"
      [[ $which == before ]] && driver_now="$BASELINE/bench/bench_scan"
      "$setup" "$driver_now"
      /usr/bin/time -f '%e %U %S' -o "$work/time" "$driver_now" "$mode" $folder >/dev/null 2>"$work/stderr" || {
        echo "$label ($which) failed: $(tail -3 "$work/stderr")" >&2
        exit 1
      }
      ((run == 0)) && continue
      read -r seconds user system <"$work/time"
      walls[$which]+="$seconds "
      cpus[$which]+="$(awk -v u="$user" -v s="$system" 'BEGIN { print u + s }') "
    done
  done
  local bw bc aw ac
  bw=$(tr ' ' '\n' <<<"${walls[before]}" | grep . | median)
  bc=$(tr ' ' '\n' <<<"${cpus[before]}" | grep . | median)
  aw=$(tr ' ' '\n' <<<"${walls[after]}" | grep . | median)
  ac=$(tr ' ' '\n' <<<"${cpus[after]}" | grep . | median)
  printf '%-30s before %7.2f s wall %7.2f s CPU   after %7.2f s wall %7.2f s CPU   CPU %.2fx\n' \
    "$label" "$bw" "$bc" "$aw" "$ac" "$(awk -v a="$ac" -v b="$bc" 'BEGIN { print (b > 0 ? a / b : 0) }')"
}
fresh_for() { fresh_library; }
tracks_for() { fresh_library; "$1" tracks "$library" >/dev/null; }
if [[ -n ${BASELINE:-} ]]; then
  [[ -x $BASELINE/bench/bench_scan ]] || { echo "no $BASELINE/bench/bench_scan: build it first" >&2; exit 1; }
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores; before: $BASELINE, after: $build"
  compare "album-art pass alone" tracks_for art
  compare "whole first scan" fresh_for whole "$library"
  # The cache files of each build's first scan, by MD5.
  for which in before after; do
    driver_now="$driver"
    [[ $which == before ]] && driver_now="$BASELINE/bench/bench_scan"
    fresh_library
    "$driver_now" whole "$library" >/dev/null
    (cd "$XDG_DATA_HOME" && find . -name '*.jpg' -type f -print0 | sort -z | xargs -0 md5sum) >"$work/md5.$which"
  done
  if cmp -s "$work/md5.before" "$work/md5.after"; then
    echo "cache files: $(wc -l <"$work/md5.after"), identical (MD5) before and after"
  else
    echo "cache files DIFFER: $(diff "$work/md5.before" "$work/md5.after" | grep -c '^[<>]') lines of the MD5 lists"
    exit 1
  fi
  [[ -n ${COMPARE_ONLY:-} ]] && exit 0
  echo
fi

row 1 "stat walk (find)" keep "" bash -c "find '$library' -printf '%T@ %s\n' >/dev/null"
row 2 "bare TagLib read" keep "files=$files" "$driver" taglib "$file_list"
# Debian's python3-mutagen lives under the system interpreter, which may not be
# the first python3 on PATH.
python=/usr/bin/python3
if ! "$python" -c 'import mutagen' 2>/dev/null && [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-mutagen >/dev/null 2>&1 || true
fi
if "$python" -c 'import mutagen' 2>/dev/null; then
  row 3 "mutagen File() + length" keep "files=$files" "$python" -c '
import sys, mutagen
n = 0
for path in open(sys.argv[1]).read().splitlines():
    f = mutagen.File(path)
    n += f is not None and f.info.length > 0
print("files=%d" % n)' "$file_list"
else
  echo "(3) mutagen: skipped (install python3-mutagen)"
fi
row 4 "first scan, track phase" fresh_library "indexed=$files " "$driver" tracks "$library"
row 5 "no-change rescan, track phase" keep "indexed=0 skipped=$files " "$driver" tracks "$library"
row 6 "album-art pass alone" scanned_tracks "art_found=$art_found " "$driver" art
row 7 "whole first scan" fresh_library "indexed=$files .*art_found=$art_found " "$driver" whole "$library"
row 8 "whole no-change rescan" keep "skipped=$files .*art_found=$art_found " "$driver" whole "$library"
row 9 "stat walk (find), without art" keep "" bash -c "find '$bare' -printf '%T@ %s\n' >/dev/null"
bare_scanned() { fresh_library; "$driver" whole "$bare" >/dev/null; }
bare_scanned
row 10 "whole no-change rescan, without art" keep "indexed=0 .*art_found=0 " "$driver" whole "$bare"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo
echo "(4) throughput vs (2): $(ratio "${wall[2]}" "${wall[4]}")x  (target >= 0.7)"
echo "(5) wall vs (1):       $(ratio "${wall[5]}" "${wall[1]}")x  (target <= 2)"
echo "(8) wall vs (1):       $(ratio "${wall[8]}" "${wall[1]}")x  (target <= 2)"
echo "(10) wall vs (9):      $(ratio "${wall[10]}" "${wall[9]}")x  (target <= 2)"
echo "(8) wall vs (7):       $(ratio "${wall[8]}" "${wall[7]}")x  (target <= 0.1)"

#!/usr/bin/env bash
# Runs the whole journey suite (ctest -L e2e) several times while CPU burners
# keep the machine loaded, and reports every journey that failed in any run:
# a journey that passes on a quiet machine and fails here reads the page
# without waiting, or waits with too short a limit.
#
#   tests/e2e/loaded-run.sh [--runs N] [--load F] [--jobs J] [--build-dir DIR] [-R REGEX]
#
#   --runs N       how many whole runs (default 3)
#   --load F       burners per core (default 2: twice the cores kept busy)
#   --jobs J       journeys run at once, as scripts/test.sh runs them
#                  (default: the number of cores)
#   --build-dir    a VELQUIN_TEST_HOOKS=ON plain build (default build)
#   -R REGEX       only the journeys whose CTest name matches
#
# Each run's CTest output is kept in <build>/e2e-loaded/run-<n>.log, with the
# load average at its start and end. Exits 1 when any journey failed.
set -euo pipefail
cd "$(dirname "$0")/../.."

runs=3
load=2
jobs="$(nproc)"
build_dir=build
filter=""
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --load) load="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    -R) filter="$2"; shift 2 ;;
    -h|--help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [[ ! -x "$build_dir/solvaret" ]]; then
  echo "no $build_dir/solvaret: build with -DVELQUIN_TEST_HOOKS=ON first" >&2
  exit 2
fi

# The burners: plain busy loops at normal priority, ended by their own ids on
# any exit.
burners=()
stop_burners() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}"; do wait "$pid" 2>/dev/null || true; done
  burners=()
}
trap stop_burners EXIT
trap 'exit 130' INT TERM
count=$(awk -v c="$(nproc)" -v f="$load" 'BEGIN { n = int(c * f + 0.5); print (n < 0 ? 0 : n) }')
for ((i = 0; i < count; i++)); do
  (while :; do :; done) &
  burners+=("$!")
done

out="$build_dir/e2e-loaded"
mkdir -p "$out"
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }
declare -A failed_in=()
echo "$count burners on $(nproc) cores; $runs runs of ctest -L e2e -j $jobs${filter:+ -R $filter}"
for ((run = 1; run <= runs; run++)); do
  log="$out/run-$run.log"
  start_load="$(loadavg)"
  begin=$SECONDS
  args=(--test-dir "$build_dir" -L e2e -j "$jobs" --output-on-failure --no-tests=error)
  [[ -n "$filter" ]] && args+=(-R "$filter")
  status=0
  ctest "${args[@]}" >"$log" 2>&1 || status=$?
  end_load="$(loadavg)"
  # CTest's closing list: "  12 - e2e.library-upkeep (Failed)".
  failed=$(awk '/The following tests FAILED:/ { on = 1; next } on && /^[ \t]+[0-9]+ - / { print $3 }' "$log")
  {
    echo "load at start: $start_load; at end: $end_load; $((SECONDS - begin)) s"
  } >>"$log"
  if [[ -z "$failed" && $status -ne 0 ]]; then failed="(ctest ended with $status; see $log)"; fi
  echo "run $run: $((SECONDS - begin)) s, load $start_load -> $end_load: ${failed:-all passed}" | tr '\n' ' '
  echo
  for name in $failed; do failed_in[$name]+=" $run"; done
done

if ((${#failed_in[@]} == 0)); then
  echo "no flakes in $runs loaded runs"
  exit 0
fi
echo "flakes (journey: runs it failed in; logs in $out/):"
for name in "${!failed_in[@]}"; do echo "  $name:${failed_in[$name]}"; done
exit 1

#!/usr/bin/env bash
# Runs every GoogleTest binary of a build whole, in one process, shuffled and
# repeated: CTest runs each test alone, so a test that leans on what an
# earlier one left (the working directory, PATH, a catalogue parsed once per
# process) passes there and fails here.
#
#   scripts/whole-binaries.sh [--build-dir DIR] [--repeat N] [binary...]
#
# Default: build/tests/tests_* with --gtest_repeat=3. The window tests run in
# a virtual display; a sanitized build's binaries run with the options of
# scripts/sanitizer-env.sh. Each binary's output goes to
# <build>/whole-binaries/. Exits 1 when any binary failed; the seed of its
# order is in the output.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
repeat=3
binaries=()
while (($#)); do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) binaries+=("$1"); shift ;;
  esac
done
if ((${#binaries[@]} == 0)); then
  for file in "$build_dir"/tests/tests_*; do
    [[ -x "$file" && -f "$file" ]] && binaries+=("$(basename "$file")")
  done
fi

# A sanitized build runs with the options and suppressions scripts/test.sh
# gives it.
if grep -q '^VELQUIN_SANITIZE:BOOL=ON$' "$build_dir/CMakeCache.txt" 2>/dev/null; then
  source scripts/sanitizer-env.sh
fi

out="$build_dir/whole-binaries"
mkdir -p "$out"
status=0
for binary in "${binaries[@]}"; do
  # The seed is named, so that a failed order can be run again
  # (each repetition takes the next seed).
  seed=$((RANDOM % 99999 + 1))
  command=("$build_dir/tests/$binary" --gtest_shuffle "--gtest_random_seed=$seed" "--gtest_repeat=$repeat" --gtest_brief=1)
  if [[ "$binary" == tests_shell_window ]]; then
    command=(xvfb-run -a -s "-screen 0 1600x1000x24" "${command[@]}")
  fi
  begin=$SECONDS
  result=passed
  "${command[@]}" >"$out/$binary.log" 2>&1 || { result=FAILED; status=1; }
  failed=$(grep -c '^\[  FAILED  \] [A-Za-z]' "$out/$binary.log" || true)
  echo "$binary: $result in $((SECONDS - begin)) s (seed $seed; $failed failed test runs; load $(cut -d' ' -f1-3 /proc/loadavg))"
done
exit "$status"

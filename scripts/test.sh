#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: once in a plain
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer, with the
# format and lint checks (scripts/lint.sh) between the two. Exits non-zero
# when either build, either test run or a check fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
JOBS="$(nproc)"

# Every step is chained with &&: the function runs on the left of ||, where
# bash ignores set -e, and a failed build must not fall through to a ctest run
# of stale binaries.
run_suite() {
  local build_dir="$1"; shift
  cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null &&
    cmake --build "$build_dir" -j "$JOBS" || return 1
  local ctest_status=0
  ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "$JOBS" || ctest_status=1
  print_skip_reasons "$build_dir"
  return "$ctest_status"
}

# CTest lists skipped tests without their reasons (a mount test run without
# root, say); the reason is the line after GoogleTest's "file:line: Skipped".
print_skip_reasons() {
  local log="$1/Testing/Temporary/LastTest.log"
  [[ -f "$log" ]] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: /{name=$3} /: Skipped$/{getline why; print "  skipped " name ": " why}' "$log"
}

status=0
echo "== plain build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIN_TEST_HOOKS=ON || status=1
# The formatters' and linters' checks; clang-tidy reads the plain build's
# compile database.
bash scripts/lint.sh build || status=1
echo "== sanitizer build =="
(
  source scripts/sanitizer-env.sh
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_SANITIZE=ON -DVELQUIN_TEST_HOOKS=ON
) || status=1
if ((status == 0)); then echo "All tests passed in both builds."; else echo "Some builds or tests FAILED." >&2; fi
exit "$status"

#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test twice: once in a plain
# build and once under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
JOBS="$(nproc)"

run_suite() {
  local build_dir="$1"; shift
  cmake -S . -B "$build_dir" -G Ninja "$@" >/dev/null
  cmake --build "$build_dir" -j "$JOBS"
  ctest --test-dir "$build_dir" --output-on-failure -j "$JOBS"
}

status=0
echo "== plain build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo || status=1
echo "== sanitizer build =="
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_SANITIZE=ON || status=1
exit "$status"

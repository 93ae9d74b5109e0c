#!/usr/bin/env bash
# Installs what is needed, builds the application and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
# Quiet unless something goes wrong: the build log is shown only on failure.
if ! { cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELQUIN_TEST_HOOKS=OFF &&
       cmake --build build -j "$(nproc)" --target solvaret; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec build/solvaret "$@"

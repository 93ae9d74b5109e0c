#!/usr/bin/env bash
# Checks the tree the way the tools keep it, and says how long each check
# took: clang-format-19 over the C++ (scripts/format.sh fixes what it finds),
# Prettier and ESLint over frontend/. Every check runs; exits non-zero when
# any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cxx-files.sh

JOBS="$(nproc)"
status=0

step() {
  local name="$1"; shift
  local start=$SECONDS
  if "$@"; then
    echo "  $name: ok ($((SECONDS - start)) s)"
  else
    echo "  $name: FAILED ($((SECONDS - start)) s)" >&2
    status=1
  fi
}

cxx_format() { cxx_files | xargs -0 -r -n 50 -P "$JOBS" clang-format-19 --dry-run -Werror; }
page_format() { (cd frontend && npm run --silent format:check); }
page_lint() { (cd frontend && npm run --silent lint); }

echo "== lint =="
step "clang-format" cxx_format
step "prettier" page_format
step "eslint" page_lint
exit "$status"

#!/usr/bin/env bash
# Checks the tree the way the tools keep it, and says how long each check
# took: clang-format-19 over the C++ (scripts/format.sh fixes what it finds),
# Prettier and ESLint over frontend/, and clang-tidy-19 (.clang-tidy) over
# src/ and tests/ through the compile database of the plain build (the build
# folder is the first argument, build/ when none is given; scripts/test.sh
# runs this after that build). Every check runs; exits non-zero when any of
# them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cxx-files.sh

build_dir="${1:-build}"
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

# run-clang-tidy echoes each command it runs; only the findings are worth
# showing, and only when there are some.
cxx_tidy() {
  if [[ ! -f "$build_dir/compile_commands.json" ]]; then
    echo "$build_dir/compile_commands.json is missing: configure and build the plain build first" >&2
    return 1
  fi
  local log="$build_dir/clang-tidy.log"
  if run-clang-tidy-19 -clang-tidy-binary clang-tidy-19 -p "$build_dir" -j "$JOBS" -quiet "$PWD/(src|tests)/" \
    >"$log" 2>&1; then
    return 0
  fi
  grep -vE '^(clang-tidy-19 |\[[0-9]+/[0-9]+\] |[0-9]+ warnings? generated|Suppressed [0-9]+ warnings|Use -header-filter)' "$log" >&2
  return 1
}

echo "== lint =="
step "clang-format" cxx_format
step "prettier" page_format
step "eslint" page_lint
step "clang-tidy" cxx_tidy
exit "$status"

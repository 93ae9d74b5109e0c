#!/usr/bin/env bash
# Formats the tree in place: the C++ under src/, tests/, bench/ and tools/
# with clang-format-19 (.clang-format), and frontend/ with Prettier
# (frontend/.prettierrc.json). scripts/lint.sh checks the same files.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cxx-files.sh

cxx_files | xargs -0 -r -n 50 -P "$(nproc)" clang-format-19 -i
# Twice: Prettier settles a few long member chains only on its second pass.
for _ in 1 2; do
  (cd frontend && npx --no-install prettier --write --log-level warn .)
done

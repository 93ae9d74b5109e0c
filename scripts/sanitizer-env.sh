# The sanitizer runtime's options for running a VELQUIN_SANITIZE=ON build's
# tests, in one place: sourced by scripts/test.sh and scripts/whole-binaries.sh.
# The suppressions name what libraries outside this project keep or do
# (scripts/lsan.supp, scripts/ubsan.supp); each entry says why.
sanitizer_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$sanitizer_scripts/ubsan.supp"
export LSAN_OPTIONS="suppressions=$sanitizer_scripts/lsan.supp:print_suppressions=0"
unset sanitizer_scripts

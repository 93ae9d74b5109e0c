# Sourced by scripts/format.sh and scripts/lint.sh: the C++ (and C) files the
# formatter keeps, tracked or new, NUL-separated on standard output.
cxx_files() {
  git ls-files -z --cached --others --exclude-standard -- \
    'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'tests/*.c' \
    'bench/*.cpp' 'bench/*.h' 'tools/*.cpp' 'tools/*.h'
}

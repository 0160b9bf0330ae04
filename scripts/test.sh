#!/usr/bin/env bash
# Installs what is missing, checks the formatting of the C++ sources
# (scripts/format.sh) and that no co_await is an operand of a conditional
# expression (scripts/co_await_check.py), builds everything with address and
# undefined-behaviour sanitizers in build/test and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
"$root/scripts/deps.sh"
"$root/scripts/format.sh"
python3 "$root/scripts/co_await_check.py" "$root/src"
cmake --preset test >/dev/null
cmake --build --preset test
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset test "$@"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end on loopback).
# Usage: scripts/test.sh [--sanitize] [--unit]
#   --sanitize  the same tests built with AddressSanitizer and UBSan (build-asan/)
#   --unit      only the unit tests (ctest label "unit": no copies of the real binary): the
#               quick loop
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
build_args=()
ctest_args=()
for arg in "$@"; do
    case $arg in
    --sanitize) dir=build-asan; build_args+=(--sanitize) ;;
    --unit) ctest_args+=(-L '^unit$') ;;
    *) echo "usage: scripts/test.sh [--sanitize] [--unit]" >&2; exit 2 ;;
    esac
done
scripts/build.sh "${build_args[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Most end-to-end tests spend their time waiting for datagrams and timers, not on the
# processor: two per core keep both cores busy. Each test takes its own loopback addresses and
# free ports, so none shares what another holds.
ctest --test-dir "$dir" --output-on-failure -j "$(($(nproc) * 2))" "${ctest_args[@]}"

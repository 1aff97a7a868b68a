#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end on loopback).
# Usage: scripts/test.sh [--sanitize] [--unit]
#   --sanitize: the AddressSanitizer and UBSan build in build-asan/
#   --unit: only the tests labelled unit (no copies of the real binary, seconds): the quick loop
set -euo pipefail
cd "$(dirname "$0")/.."
build_flags=()
select=()
dir=build
while (($#)); do
    case $1 in
    --sanitize) build_flags+=(--sanitize); dir=build-asan ;;
    --unit) select=(-L unit) ;;
    *) echo "usage: scripts/test.sh [--sanitize] [--unit]" >&2; exit 2 ;;
    esac
    shift
done
scripts/build.sh "${build_flags[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure -j2 "${select[@]}"

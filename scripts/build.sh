#!/usr/bin/env bash
# Installs what is missing and builds kestro and its tests.
# Usage: scripts/build.sh [--sanitize]   (build/ or, with AddressSanitizer and UBSan, build-asan/)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = --sanitize ]; then
    dir=build-asan
    flags=(-DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON)
fi
# Warnings are errors in CI; locally they stay warnings so that work in progress builds.
[ "${CI:-}" = true ] && flags+=(-DKESTRO_WERROR=ON)
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir"

#!/usr/bin/env bash
# Installs what is missing and builds kestro and its tests.
# Usage: scripts/build.sh [--sanitize] [--target TARGET]
#   build/ or, with AddressSanitizer and UBSan, build-asan/; --target builds only that target
#   (e.g. kestro, the program) and what it needs, instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
targets=()
while (($#)); do
    case $1 in
    --sanitize)
        dir=build-asan
        flags=(-DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON)
        ;;
    --target)
        (($# >= 2)) || { echo "scripts/build.sh: --target needs a target name" >&2; exit 2; }
        targets+=("$2")
        shift
        ;;
    *) echo "usage: scripts/build.sh [--sanitize] [--target TARGET]" >&2; exit 2 ;;
    esac
    shift
done
scripts/deps.sh
# Warnings are errors in CI; locally they stay warnings so that work in progress builds.
[ "${CI:-}" = true ] && flags+=(-DKESTRO_WERROR=ON)
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir" "${targets[@]}"

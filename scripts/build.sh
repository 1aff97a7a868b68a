#!/usr/bin/env bash
# Installs what is missing and builds kestro and its tests.
# Usage: scripts/build.sh [--sanitize] [--target TARGET]
#   build/: GCC, RelWithDebInfo, Qt's headers precompiled.
#   build-asan/ (--sanitize): clang with AddressSanitizer and UBSan, and libFuzzer's coverage
#   hooks, so that the same objects serve the sanitized tests and the fuzz targets
#   (scripts/fuzz.sh builds its targets here). -O1 and line tables only: the reports' stack
#   traces keep their file:line, the build costs a good part less than -O2 -g.
#   --target builds only that target (e.g. kestro, the program) and what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
deps=()
targets=()
while (($#)); do
    case $1 in
    --sanitize)
        dir=build-asan
        deps=(--clang)
        flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DKESTRO_FUZZ=ON
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG")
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
scripts/deps.sh "${deps[@]}"
# Warnings are errors in CI; locally they stay warnings so that work in progress builds.
[ "${CI:-}" = true ] && flags+=(-DKESTRO_WERROR=ON)
# A compiler cache, where one is installed, makes rebuilds in other work trees cheap.
command -v ccache >/dev/null && flags+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
ninja -C "$dir" "${targets[@]}"

#!/usr/bin/env bash
# Format check and clang-tidy over every C++ source, as errors. Needs a configured build
# directory for the compile commands (default build/, made by scripts/build.sh).
# Usage: scripts/lint.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run -Werror "${sources[@]}"
echo "format: ${#sources[@]} files clean"
mapfile -t units < <(git ls-files 'src/*.cpp' 'tests/*.cpp' 'fuzz/*.cpp' 'bench/*.cpp')
run-clang-tidy -quiet -p "$dir" -j "$(nproc)" "${units[@]/#/$PWD/}" >"$dir/clang-tidy.log" 2>&1 || {
    grep -E 'error:|warning:' "$dir/clang-tidy.log" | sort -u | head -50
    echo "clang-tidy: failed (whole log in $dir/clang-tidy.log)"
    exit 1
}
echo "clang-tidy: ${#units[@]} files clean"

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
# clang-tidy reads the build's compile commands without the precompiled headers (GCC's, which
# clang cannot load, or clang's); every source includes what it uses, so nothing else changes.
mkdir -p "$dir/tidy"
python3 - "$dir/compile_commands.json" "$dir/tidy/compile_commands.json" <<'PY'
import json, re, sys
commands = json.load(open(sys.argv[1]))
for c in commands:
    c["command"] = re.sub(r" -Winvalid-pch| -include \S*cmake_pch\.hxx| -Xclang -include-pch"
                          r" -Xclang \S+| -Xclang -include -Xclang \S*cmake_pch\.hxx", "",
                          c["command"])
json.dump(commands, open(sys.argv[2], "w"))
PY
run-clang-tidy -quiet -p "$dir/tidy" -j "$(nproc)" "${units[@]/#/$PWD/}" >"$dir/clang-tidy.log" 2>&1 || {
    grep -E 'error:|warning:' "$dir/clang-tidy.log" | sort -u | head -50
    echo "clang-tidy: failed (whole log in $dir/clang-tidy.log)"
    exit 1
}
echo "clang-tidy: ${#units[@]} files clean"

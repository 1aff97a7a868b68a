#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UBSan (build-fuzz/)
# and runs each one for a fixed time, starting from its seed corpus. Fails on the first
# crash, leak, sanitizer report or time-out; the input that caused it is left in build-fuzz/.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true
scripts/deps.sh
if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null |
    grep -q 'install ok installed'; then
    sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi

dir=build-fuzz
targets=("$@")
((${#targets[@]})) || targets=(command_line message_set status_display phonebook dispatcher return_token key_file keyed_server dtls_server volume_limits)
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRO_FUZZ=ON >/dev/null
nice ninja -C "$dir" -j2 "${targets[@]/#/fuzz_}"

# Leaks are checked after every input; what the process still holds at exit is caches.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:leak_check_at_exit=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
    # The seeds stay as committed; what the run finds goes to a scratch corpus.
    work="$dir/corpus/$t"
    mkdir -p "$work" "$dir/crashes/$t"
    echo "== fuzz_$t: ${seconds}s"
    "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -len_control=0 -print_final_stats=1 \
        -artifact_prefix="$dir/crashes/$t/" "$work" "fuzz/corpus/$t" 2>"$dir/fuzz_$t.log" || {
        grep -E 'ERROR|SUMMARY|==[0-9]+==|artifact' "$dir/fuzz_$t.log" | head -20
        echo "fuzz_$t: failed (whole log in $dir/fuzz_$t.log)"
        exit 1
    }
    grep -E '^stat::number_of_executed_units|^Done' "$dir/fuzz_$t.log" | tr '\n' ' '
    echo
done

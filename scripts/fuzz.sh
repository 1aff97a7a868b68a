#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ in the sanitized build (build-asan/: clang with
# AddressSanitizer and UBSan, scripts/build.sh --sanitize) and runs each one for a fixed time,
# starting from its seed corpus, one per core at a time. Fails when any of them finds a crash,
# leak, sanitizer report or time-out; the input that caused it is left in build-asan/crashes/.
# Usage: scripts/fuzz.sh [seconds per target, default 20] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
shift || true

dir=build-asan
targets=("$@")
((${#targets[@]})) || targets=(command_line message_set status_display phonebook dispatcher return_token key_file keyed_server dtls_server volume_limits web_request)
build_args=(--sanitize)
for t in "${targets[@]}"; do build_args+=(--target "fuzz_$t"); done
scripts/build.sh "${build_args[@]}"

# Leaks are checked after every input; what the process still holds at exit is caches.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:leak_check_at_exit=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Runs one target; prints its summary, or on a finding what the log says of it.
fuzz_one() {
    local t=$1
    # The seeds stay as committed; what the run finds goes to a scratch corpus.
    local work="$dir/corpus/$t"
    mkdir -p "$work" "$dir/crashes/$t"
    if "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -len_control=0 \
        -print_final_stats=1 -artifact_prefix="$dir/crashes/$t/" "$work" "fuzz/corpus/$t" \
        2>"$dir/fuzz_$t.log"; then
        echo "== fuzz_$t: ${seconds}s $(grep -E '^stat::number_of_executed_units|^Done' \
            "$dir/fuzz_$t.log" | tr '\n' ' ')"
        return 0
    fi
    {
        echo "== fuzz_$t: failed (whole log in $dir/fuzz_$t.log)"
        grep -E 'ERROR|SUMMARY|==[0-9]+==|artifact' "$dir/fuzz_$t.log" | head -20
    } >&2
    return 1
}

# Each target is one process: one per core at a time.
running=()
failed=0
for t in "${targets[@]}"; do
    fuzz_one "$t" &
    running+=($!)
    if ((${#running[@]} >= $(nproc))); then
        wait "${running[0]}" || failed=1
        running=("${running[@]:1}")
    fi
done
for pid in "${running[@]}"; do
    wait "$pid" || failed=1
done
exit "$failed"

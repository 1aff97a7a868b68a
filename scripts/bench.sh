#!/usr/bin/env bash
# Measures a headless server against the plain-socket reference responder (bench/), side by
# side in one run on the same loopback addresses: "ping" -> "ready" round trip, answer rate
# under a flood, and the server's resident memory before and after a flood and after a storm of
# connect requests during a dial. Figures are ratios to the reference, never absolute targets.
# Usage: scripts/bench.sh   (ROUND_TRIPS, FLOOD, WINDOW, STORM override the sizes)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice ninja -C "$dir" -j2 kestro bench_reference bench_load >/dev/null
bin=$PWD/$dir

round_trips=${ROUND_TRIPS:-5000}
flood=${FLOOD:-100000}
window=${WINDOW:-64}
storm=${STORM:-20000}
server=127.0.0.2
load=127.0.0.3
port=$((20000 + RANDOM % 20000))

work=$(mktemp -d)
pid=
stop() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; pid=; }
trap 'stop; rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime" "$work/config"
printf 'Slow\t0@200000\n' >"$work/phonebook"

loadgen() { "$bin/bench_load" "$1" "$load" "$server" "$port" "${@:2}"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo gone; }
wait_ready() {
    for _ in $(seq 50); do loadgen alive 200 >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "no answer from $1 on $server:$port" >&2
    return 1
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "== loopback $server:$port, load from $load; $round_trips round trips, flood of $flood" \
    "with at most $window unanswered"

"$bin/bench_reference" "$server" "$port" &
pid=$!
wait_ready reference
read -r ref_median ref_p99 ref_lost < <(loadgen rtt "$round_trips")
read -r ref_rate ref_answered ref_flood_lost < <(loadgen flood "$flood" "$window")
stop

env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" \
    XDG_CONFIG_HOME="$work/config" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook" \
    KESTRO_BIND=$server KESTRO_PORT=$port LANG=en_US.UTF-8 "$bin/kestro" /server \
    >"$work/server.out" 2>"$work/server.err" &
pid=$!
wait_ready kestro
rss_start=$(rss_kb "$pid")
read -r k_median k_p99 k_lost < <(loadgen rtt "$round_trips")
read -r k_rate k_answered k_flood_lost < <(loadgen flood "$flood" "$window")
rss_flood=$(rss_kb "$pid")
read -r storm_seconds storm_replies < <(loadgen storm "$storm" Slow)
if alive_ms=$(loadgen alive 1000); then :; fi
sleep 0.5
rss_storm=$(rss_kb "$pid")
if kill -0 "$pid" 2>/dev/null; then
    state="alive"
else
    wait "$pid" && status=0 || status=$?
    state="died (exit status $status)"
    pid=
fi
stop

printf '\n%-32s %14s %14s %8s\n' "" reference kestro ratio
printf '%-32s %14s %14s %8s\n' "round trip median (us)" "$ref_median" "$k_median" \
    "$(ratio "$k_median" "$ref_median")"
printf '%-32s %14s %14s %8s\n' "round trip 99th percentile (us)" "$ref_p99" "$k_p99" \
    "$(ratio "$k_p99" "$ref_p99")"
printf '%-32s %14s %14s %8s\n' "flood answers per second" "$ref_rate" "$k_rate" \
    "$(ratio "$k_rate" "$ref_rate")"
printf '%-32s %14s %14s\n' "lost (round trips / flood)" "$ref_lost / $ref_flood_lost" \
    "$k_lost / $k_flood_lost"
echo
echo "server resident memory (kB): start $rss_start, after the flood $rss_flood," \
    "after the storm $rss_storm"
echo "storm: $storm connect requests sent in ${storm_seconds}s during a dial, $storm_replies" \
    "replies seen; server $state; ping after the storm: ${alive_ms:-none} ms"
echo "targets: round trip <= 1.3x, flood rate >= 0.8x, memory growth < 5 MB"

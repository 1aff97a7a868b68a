#!/usr/bin/env bash
# Measures a headless server against the plain-socket reference responder (bench/), side by
# side in one run on the same loopback addresses: "ping" -> "ready" round trip, answer rate
# under a flood, and the server's resident memory before and after a flood and after a storm of
# connect requests during a dial. Both responders run at once, on two ports of one address,
# and are measured in alternation, several rounds each, so that a busy machine disturbs both
# alike; each figure is the median over the rounds, and its ratio to the reference is what
# counts, never an absolute value.
# Usage: scripts/bench.sh   (ROUNDS, ROUND_TRIPS, FLOOD, WINDOW, STORM override the sizes;
#        KESTRO=path measures another build of the program, for a before-and-after comparison)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice ninja -C "$dir" -j2 kestro bench_reference bench_load >/dev/null
bin=$PWD/$dir
kestro=${KESTRO:-$bin/kestro}

rounds=${ROUNDS:-3}
round_trips=${ROUND_TRIPS:-5000}
flood=${FLOOD:-100000}
window=${WINDOW:-64}
storm=${STORM:-20000}
server=127.0.0.2
load=127.0.0.3
port=$((20000 + RANDOM % 20000))
ref_port=$((port + 1))

work=$(mktemp -d)
ref_pid=
pid=
stop() {
    for p in "$@"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
trap 'stop $ref_pid $pid; rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime" "$work/config"
printf 'Slow\t0@200000\n' >"$work/phonebook"

# loadgen PORT MODE ARGS...: the load generator on $load:PORT against $server:PORT.
loadgen() { "$bin/bench/bench_load" "$2" "$load" "$server" "$1" "${@:3}"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo gone; }
wait_ready() {
    for _ in $(seq 50); do loadgen "$1" alive 200 >/dev/null 2>&1 && return 0; sleep 0.1; done
    echo "no answer on $server:$1" >&2
    return 1
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "== $server, load from $load; reference on port $ref_port, kestro on port $port;" \
    "$rounds rounds of $round_trips round trips and of a flood of $flood with at most" \
    "$window unanswered"

"$bin/bench/bench_reference" "$server" "$ref_port" &
ref_pid=$!
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" \
    XDG_CONFIG_HOME="$work/config" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook" \
    KESTRO_BIND=$server KESTRO_PORT=$port LANG=en_US.UTF-8 "$kestro" /server \
    >"$work/server.out" 2>"$work/server.err" &
pid=$!
wait_ready "$ref_port"
wait_ready "$port"
rss_start=$(rss_kb "$pid")

: >"$work/rtt.ref"
: >"$work/rtt.k"
: >"$work/flood.ref"
: >"$work/flood.k"
for _ in $(seq "$rounds"); do
    loadgen "$ref_port" rtt "$round_trips" >>"$work/rtt.ref"
    loadgen "$port" rtt "$round_trips" >>"$work/rtt.k"
done
rss_before_flood=$(rss_kb "$pid")
for _ in $(seq "$rounds"); do
    loadgen "$ref_port" flood "$flood" "$window" >>"$work/flood.ref"
    loadgen "$port" flood "$flood" "$window" >>"$work/flood.k"
done
rss_flood=$(rss_kb "$pid")
column() { awk -v c="$1" '{ print $c }' "$2" | median; }
total() { awk -v c="$1" '{ s += $c } END { print s + 0 }' "$2"; }

read -r storm_seconds storm_replies < <(loadgen "$port" storm "$storm" Slow)
alive_ms=$(loadgen "$port" alive 1000 || true)
sleep 3
rss_storm=$(rss_kb "$pid")
if kill -0 "$pid" 2>/dev/null; then
    state="alive"
else
    status=0
    wait "$pid" || status=$?
    state="died (exit status $status)"
    pid=
fi

printf '\n%-34s %12s %12s %7s\n' "" reference kestro ratio
for row in "round trip median (us):1:rtt" "round trip 99th percentile (us):2:rtt" \
    "flood answers per second:1:flood"; do
    IFS=: read -r label col kind <<<"$row"
    a=$(column "$col" "$work/$kind.ref")
    b=$(column "$col" "$work/$kind.k")
    printf '%-34s %12s %12s %7s\n' "$label" "$a" "$b" "$(ratio "$b" "$a")"
done
printf '%-34s %12s %12s\n' "lost in round trips / floods" \
    "$(total 3 "$work/rtt.ref") / $(total 3 "$work/flood.ref")" \
    "$(total 3 "$work/rtt.k") / $(total 3 "$work/flood.k")"
echo
echo "server resident memory (kB): at start $rss_start, before the floods $rss_before_flood," \
    "after the floods $rss_flood, 3 s after the storm $rss_storm"
echo "storm: $storm connect requests sent in ${storm_seconds}s during a dial, $storm_replies" \
    "replies seen; ping after the storm: ${alive_ms:-none} ms; server $state"
echo "targets: round trip <= 1.3x, flood rate >= 0.8x, memory growth < 5 MB"

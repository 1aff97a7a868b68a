#!/usr/bin/env bash
# Measures a headless server against the plain-socket reference responder (bench/), side by
# side in one run on the same loopback addresses: "ping" -> "ready" round trip, answer rate
# under a flood, and the server's resident memory before and after a flood and after a storm of
# connect requests during a dial. Both responders run at once, on two ports of one address,
# and are measured in alternation, several rounds each, so that a busy machine disturbs both
# alike; each figure is the median over the rounds, and its ratio to the reference is what
# counts, never an absolute value.
#
# Then the latency of the dial and of the watchers, against the simulated service and the
# NetworkManager double: how long after the backend reported a state the client has
# "status:8192" or "status:Connection failed", and a watcher its "uplink:"; and whether every
# state the backend went through was sent, once and in order. The backend's own time is taken
# out: the simulation's script gives each state's time after the dial (the dial is taken to be
# when "status:2" arrives, a loopback hop after it), the double writes when it sends each state.
#
# Then the amplification of each kind of request to a forged sender: a socket bound to a third
# loopback address sends the request as the forged sender would, to a server whose phonebook is
# 256 names of 255 characters, and counts the bytes that arrive there; the ratio is bytes at the
# victim over bytes sent (target: at most 3). "connect:" and "disconnect" are measured with no
# line up and with a line up whose entry's name has 255 characters.
#
# Then, with "dial", how a dial holds others up: the round trip of "ping" from another sender
# during a dial against the same server without one, and how soon a dial's requester has its
# result after another sender's "disconnect" ends the dial.
#
# Then, with "keys", what the key costs: a plain and a keyed server side by side (the keyed one
# on its secure port), and against each in alternation a headless "kestro /SERVER
# /connect:Office" from its start to its first answer; the bare DTLS handshake with the keyed
# server; and the round trip and answer rate of "ping" inside one session against the plain
# ones.
#
# Then, with "usage", the usage record: a record of 100,000 sessions (100 a day, written through
# the program's own store by bench/usage_fill.cpp), and how long `kestro --usage` takes for this
# month by entry and for ten years by day, from its start to its exit (median of the runs); then
# the size on disk of ten years of a busy office (365,000 sessions).
#
# Then, with "rows", `kestro --usage` on a record of 2,000,000 sessions of this month, each from
# a host of its own: its wall time and peak resident memory for a line per session (--by host,
# as a table and as JSON) against the same record summed up into one line (--by entry), so that
# the cost of each printed line shows apart from SQLite's summing.
#
# Then, with "record", what the usage record costs: the round trip of "ping" to a server with a
# connection up and recorded (KESTRO_USAGE_DB in the work directory, a simulated entry with a
# RATE) against the same server without a record (KESTRO_USAGE_DB=none), side by side in one
# run, measured in alternation.
#
# Then, with "web", the web front (KESTRO_WEB): wrk with 8 keep-alive connections against
# GET /healthz, the smallest handler, and GET /api/state in alternation, the rate of the
# state against the front's own; the 99th percentile latency of /api/state; the server's
# resident memory before and after at least 100,000 requests of /api/state; 64 event streams
# (bench/web_streams.py) following one dial through POST /api/connect: whether every stream
# got every state, and how long after the server reported the dial's last state (the event's
# time_ms) it arrived.
# Then, with "ipv6", IPv6 against IPv4: two servers, one bound to ::1 and one to 127.0.0.1, and
# the reference responder on each, in a network namespace of this run (needs root), "ping"
# round trips and floods against each in turn; the load comes from 127.0.0.3 and from
# fd00:99::3 on the namespace's loopback (a server answers at its own port, and ::1 is one
# address: the load cannot be there too). The reference's ratio is the host's own difference
# between the families.
# Usage: scripts/bench.sh [latency|amplification|dial|keys|usage|rows|record|web|ipv6]   (only that
#        part; ROUNDS, ROUND_TRIPS, FLOOD, WINDOW, STORM, FORGED, EACH, CLIENT_RUNS, HANDSHAKES,
#        USAGE_RUNS, USAGE_ROWS, WEB_SECONDS, WEB_REQUESTS, WEB_STREAMS override the sizes;
#        KESTRO=path measures another build of the program, for a before-and-after comparison)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# wrk, the HTTP load generator of "web".
if ! command -v wrk >/dev/null; then
    sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    echo "installing: wrk"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq wrk >/dev/null
fi
dir=build
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
nice ninja -C "$dir" -j2 kestro bench_reference bench_load bench_keys bench_usage_fill >/dev/null
only=${1:-all}
bin=$PWD/$dir
kestro=${KESTRO:-$bin/kestro}

rounds=${ROUNDS:-3}
round_trips=${ROUND_TRIPS:-5000}
flood=${FLOOD:-100000}
window=${WINDOW:-64}
storm=${STORM:-20000}
forged=${FORGED:-20000}
each=${EACH:-2000}
client_runs=${CLIENT_RUNS:-15}
handshakes=${HANDSHAKES:-200}
usage_runs=${USAGE_RUNS:-5}
usage_rows=${USAGE_ROWS:-2000000}
web_seconds=${WEB_SECONDS:-5}
web_requests=${WEB_REQUESTS:-100000}
web_streams=${WEB_STREAMS:-64}
server=127.0.0.2
load=127.0.0.3
port=$((20000 + RANDOM % 20000))
ref_port=$((port + 1))

work=$(mktemp -d)
ref_pid=
pid=
keyed_pid=
record_pid=
stop() {
    for p in "$@"; do
        kill "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
}
bench_ns=
trap 'stop $ref_pid $pid $keyed_pid $record_pid; [ -z "$bench_ns" ] || ip netns delete "$bench_ns"; rm -rf "$work"' EXIT
mkdir -m 700 "$work/runtime" "$work/config" "$work/state"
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

throughput() {
echo "== $server, load from $load; reference on port $ref_port, kestro on port $port;" \
    "$rounds rounds of $round_trips round trips and of a flood of $flood with at most" \
    "$window unanswered"

"$bin/bench/bench_reference" "$server" "$ref_port" &
ref_pid=$!
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" \
    XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" KESTRO_RAS=sim \
    KESTRO_PHONEBOOK="$work/phonebook" KESTRO_BIND=$server KESTRO_PORT=$port LANG=en_US.UTF-8 "$kestro" /server \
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
}

# start_server PORT ENV...: a headless server on $server:PORT with the given environment.
start_server() {
    local port=$1
    shift
    env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime" \
        XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" KESTRO_BIND=$server \
        KESTRO_PORT=$port LANG=en_US.UTF-8 "$@" "$kestro" /server >>"$work/server.out" 2>>"$work/server.err" &
    pid=$!
    wait_ready "$port"
}

# One dial of ENTRY with a watcher beside it; the replies of both, with their times, go to
# $work/dial.N and $work/watch.N.
dial_round() {
    local port=$1 entry=$2 n=$3 watcher
    "$bin/bench/bench_load" watch 127.0.0.4 "$server" "$port" 1500 >"$work/watch.$n" &
    watcher=$!
    sleep 0.2
    "$bin/bench/bench_load" dial "$load" "$server" "$port" "$entry" 3000 >"$work/dial.$n" || true
    wait "$watcher" || true
}

# summarise LABEL FINAL OFFSET_MS EXPECTED_STATES [EVENT]: the latency of the reply FINAL
# ("status:8192" or "status:Connection failed") and of the watcher's notice, over the rounds.
# The backend reported it OFFSET_MS after the dial, or, with EVENT ("device 100"), when the
# double's events file says so.
summarise() {
    local label=$1 final=$2 offset=$3 expected=$4 event=${5:-} n reported lat wlat states
    : >"$work/lat" && : >"$work/wlat"
    local all_states=ok
    for n in $(seq "$rounds"); do
        [ -s "$work/dial.$n" ] || continue
        if [ -n "$event" ]; then
            reported=$(awk -v e="$event" '$2 " " $3 == e { t = $1 } END { printf "%.6f\n", t }' "$work/events.$n")
        else
            reported=$(awk -v o="$offset" '$2 == "status:2" { printf "%.6f\n", $1 + o / 1000; exit }' "$work/dial.$n")
        fi
        awk -v r="$reported" -v f="$final" '$2 " " $3 == f || $2 == f { printf "%.1f\n", ($1 - r) * 1000; exit }' \
            "$work/dial.$n" >>"$work/lat"
        [ "$final" = status:8192 ] &&
            awk -v r="$reported" '$2 ~ /^uplink:8192:/ { printf "%.1f\n", ($1 - r) * 1000; exit }' \
                "$work/watch.$n" >>"$work/wlat"
        # The states after the launch's "status:2", in the order sent.
        states=$(awk 'NR > 2 && $2 ~ /^status:[0-9]+$/ { sub(/^status:/, "", $2); printf "%s ", $2 }' "$work/dial.$n")
        [ "${states% }" = "$expected" ] || all_states="no (round $n: ${states% })"
    done
    lat=$(median <"$work/lat")
    wlat=$( [ -s "$work/wlat" ] && median <"$work/wlat" || echo -)
    printf '%-44s %10s %10s %s\n' "$label" "${lat:-none}" "$wlat" "$all_states"
}

latency() {
    local port=$((port + 2)) n address double
    echo
    echo "== dial and watch latency, $rounds rounds each (ms after the backend reported it;" \
        "median); every state sent once, in order"
    printf '%-44s %10s %10s %s\n' "" client watcher "every state"

    printf 'Fast\t0@0,1@10,2@20,5@30,14@40,8192@50,gone@1000\nDrop\t1@0,2@10,8193@20,gone@40\n' \
        >"$work/phonebook.latency"
    # No dial limits: the rounds dial one entry again and again, and the failing ones back to back.
    start_server "$port" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook.latency" KESTRO_DIAL_LIMIT=off
    for n in $(seq "$rounds"); do dial_round "$port" Fast "$n"; sleep 1; done
    summarise "sim: status:8192 (50 ms after the dial)" status:8192 50 "1 2 5 14 8192"
    for n in $(seq "$rounds"); do dial_round "$port" Drop "$n"; done
    summarise "sim: line gone (40 ms), Connection failed" "status:Connection failed" 40 "1 2 8193"
    stop "$pid"
    pid=

    # The double on a private bus: its LAN stays up and is no uplink.
    cat >"$work/profiles.json" <<'JSON'
[
  {"id": "Fast", "type": "pppoe", "iface": "ppp0", "behaviour": "normal steps=5:40,5:50,5:60,5:70,5:100"},
  {"id": "Broken", "type": "pppoe", "iface": "ppp2", "behaviour": "fails steps=5:40,5:50,5:120 reason=14"}
]
JSON
    mkdir -p "$work/sysfs"
    NM_DOUBLE_EVENTS="$work/events" tests/doubles/nm-double.sh --profiles "$work/profiles.json" \
        --sysfs "$work/sysfs" >"$work/double.out" 2>&1 &
    double=$!
    for _ in $(seq 100); do grep -q '^DBUS_SYSTEM_BUS_ADDRESS=' "$work/double.out" && break; sleep 0.1; done
    address=$(sed -n 's/^DBUS_SYSTEM_BUS_ADDRESS=//p' "$work/double.out")
    if [ -z "$address" ]; then
        echo "the NetworkManager double did not start (python3-dbusmock?)"
        stop "$double"
        return
    fi
    start_server "$port" KESTRO_RAS=nm DBUS_SYSTEM_BUS_ADDRESS="$address" KESTRO_SYSFS_NET="$work/sysfs" \
        KESTRO_DIAL_LIMIT=off
    for n in $(seq "$rounds"); do
        : >"$work/events"
        dial_round "$port" Fast "$n"
        cp "$work/events" "$work/events.$n"
        dbus-send --bus="$address" --print-reply --dest=org.freedesktop.NetworkManager \
            /org/freedesktop/NetworkManager org.kestro.NmDouble.DropConnection string:Fast >/dev/null
        sleep 0.5
    done
    summarise "nm double: status:8192 (device 100)" status:8192 0 "1 2 5 14 8192" "device 100"
    for n in $(seq "$rounds"); do
        : >"$work/events"
        dial_round "$port" Broken "$n"
        cp "$work/events" "$work/events.$n"
    done
    summarise "nm double: device failed, Connection failed" "status:Connection failed" 0 "1 2 8193" "device 120"
    stop "$pid" "$double"
    pid=
    echo "targets: at most 50 ms after the backend reported it; every state once, in order"
}

amplification() {
    local port=$((port + 4)) victim=127.0.0.66 i wide
    echo
    echo "== amplification: requests from $victim as a forged sender would send them (the victim" \
        "answers nothing), $each of each kind (\"list\" $forged), to a server whose phonebook is" \
        "256 names of 255 characters"
    for i in $(seq 0 255); do
        printf '%-255s\n' "$i" | tr ' ' n
    done >"$work/phonebook.wide"
    wide=$(head -n 1 "$work/phonebook.wide")
    start_server "$port" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook.wide"
    printf '%-44s %10s %10s %10s %7s\n' "" "bytes sent" "at victim" datagrams ratio
    amplify_row() {
        local label=$1 text=$2 count=$3 sent received datagrams
        read -r sent received datagrams < <("$bin/bench/bench_load" amplify "$victim" "$server" \
            "$port" "$count" "$text")
        printf '%-44s %10s %10s %10s %7s\n' "$label" "$sent" "$received" "$datagrams" \
            "$(ratio "$received" "$sent")"
    }
    amplify_row "ping" ping "$each"
    amplify_row "verify:" verify: "$each"
    amplify_row "list" list "$forged"
    amplify_row "watch" watch "$each"
    amplify_row "bearer: with a wrong token" "bearer:AAAAAAAAAAA:list" "$each"
    amplify_row "connect (no entry)" connect "$each"
    amplify_row "connect:Nowhere (not in the phonebook)" connect:Nowhere "$each"
    amplify_row "disconnect, no line up" disconnect "$each"
    # A line up, dialed by a client that answers the server: the active entry's name has 255
    # characters.
    loadgen "$port" dial "$wide" 5000 >/dev/null
    amplify_row "connect:Home, a 255-character line up" connect:Home "$each"
    amplify_row "disconnect, a line up" disconnect "$each"
    stop "$pid"
    pid=
    echo "target: ratio at most 3 for every kind (a ping, 4 bytes, is all an unproven sender gets" \
        "for connect and disconnect)"
}


# The pings of another sender during a dial that lasts its minute (nothing is ever listed),
# against the same pings before the dial; then that sender hangs the dial up.
dial_pause() {
    local port=$((port + 3)) other=127.0.0.4 dialer sent answer
    echo
    echo "== ping from another sender during a dial, $rounds rounds of $round_trips round trips" \
        "before the dial and during it (median of the rounds)"
    printf 'Slow\t0@200000\n' >"$work/phonebook.dial"
    start_server "$port" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook.dial" KESTRO_DIAL_LIMIT=off
    : >"$work/rtt.idle"
    : >"$work/rtt.dial"
    for _ in $(seq "$rounds"); do
        "$bin/bench/bench_load" rtt "$other" "$server" "$port" "$round_trips" >>"$work/rtt.idle"
    done
    "$bin/bench/bench_load" dial "$load" "$server" "$port" Slow 70000 >"$work/dial.pause" &
    dialer=$!
    sleep 0.3
    for _ in $(seq "$rounds"); do
        "$bin/bench/bench_load" rtt "$other" "$server" "$port" "$round_trips" >>"$work/rtt.dial"
    done
    # The hang-up of this dial and of one more dial per further round: how soon after the
    # "disconnect" was sent the dial's requester had its result.
    : >"$work/hangup.lat"
    for n in $(seq "$rounds"); do
        if [ "$n" -gt 1 ]; then
            "$bin/bench/bench_load" dial "$load" "$server" "$port" Slow 70000 >"$work/dial.pause" &
            dialer=$!
            sleep 0.3
        fi
        read -r sent answer < <("$bin/bench/bench_load" ask "$other" "$server" "$port" 20000 disconnect |
            awk '{ sent = $1; $1 = ""; $2 = ""; sub(/^ +/, ""); print sent, $0 }')
        wait "$dialer" || true
        awk -v s="$sent" '$2 " " $3 == "status:Connection failed" { printf "%.1f\n", ($1 - s) * 1000 }' \
            "$work/dial.pause" >>"$work/hangup.lat"
    done
    stop "$pid"
    pid=
    printf '\n%-34s %12s %12s %7s\n' "" "no dial" "during dial" ratio
    for row in "round trip median (us):1" "round trip 99th percentile (us):2"; do
        IFS=: read -r label col <<<"$row"
        a=$(awk -v c="$col" '{ print $c }' "$work/rtt.idle" | median)
        b=$(awk -v c="$col" '{ print $c }' "$work/rtt.dial" | median)
        printf '%-34s %12s %12s %7s\n' "$label" "$a" "$b" "$(ratio "$b" "$a")"
    done
    printf '%-34s %12s %12s\n' "lost" "$(awk '{ s += $3 } END { print s + 0 }' "$work/rtt.idle")" \
        "$(awk '{ s += $3 } END { print s + 0 }' "$work/rtt.dial")"
    echo "hang-up during the dial: answered $answer; the dial's requester had its result" \
        "$( [ -s "$work/hangup.lat" ] && median <"$work/hangup.lat" || echo never) ms after the" \
        "disconnect was sent (median of $(wc -l <"$work/hangup.lat") of $rounds rounds)"
    echo "targets: during a dial at most 5 ms (99th percentile); the requester's result at once"
}

# A plain server and a keyed one on $server; against each, in alternation, a headless connect
# client from its start to its first answer, then the bare handshake, then "ping" inside one
# session against plain "ping".
keys() {
    local plain_port=$((port + 5)) keyed_port=$((port + 6)) secure_port=$((port + 7)) hex n
    local key=$work/gw.key keyed=(KESTRO_KEY_FILE="$work/gw.key" KESTRO_SECURE_PORT=$((port + 7)))
    echo
    echo "== keys: a plain server on port $plain_port, a keyed one on $keyed_port (secure port" \
        "$secure_port); $client_runs connect clients each, $handshakes handshakes, $rounds rounds of" \
        "$round_trips round trips and of a flood of $flood with at most $window unanswered"
    "$kestro" --new-key "$key" bench >/dev/null 2>&1
    hex=$(awk '!/^#/ && NF == 2 { print $2 }' "$key")
    printf 'Office\t8192@0\n' >"$work/phonebook.keys"
    start_server "$plain_port" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook.keys"
    local plain_pid=$pid
    # The keyed server's plain port answers "ping" as well: wait_ready works on it.
    start_server "$keyed_port" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook.keys" "${keyed[@]}"
    keyed_pid=$pid
    pid=$plain_pid

    # client PORT ENV...: a headless connect client on $load that asks $relay, which relays
    # from $upstream to the server; prints the ms from its start and from its first datagram
    # to its first answer, and its exit status.
    local relay=127.0.0.7 upstream=127.0.0.8
    client() {
        local client_port=$1
        shift
        "$bin/bench/bench_keys" relayed 10000 upper: "$load" "$relay" "$upstream" "$server" \
            "$client_port" env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
            XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" KESTRO_BIND=$load \
            KESTRO_PORT="$client_port" LANG=en_US.UTF-8 "$@" "$kestro" "/$relay" /connect:Office
    }
    : >"$work/first.plain" && : >"$work/first.keyed"
    # One of each first: the dial of Office; afterwards each request finds it connected.
    client "$plain_port" >/dev/null
    client "$secure_port" KESTRO_PORT="$keyed_port" "${keyed[@]}" >/dev/null
    for n in $(seq "$client_runs"); do
        client "$plain_port" >>"$work/first.plain"
        client "$secure_port" KESTRO_PORT="$keyed_port" "${keyed[@]}" >>"$work/first.keyed"
    done
    read -r hs_median hs_p90 hs_failed < <("$bin/bench/bench_keys" handshake "$load" "$server" \
        "$secure_port" bench "$hex" "$handshakes")

    : >"$work/krtt.plain" && : >"$work/krtt.keyed" && : >"$work/kflood.plain" && : >"$work/kflood.keyed"
    for n in $(seq "$rounds"); do
        loadgen "$plain_port" rtt "$round_trips" >>"$work/krtt.plain"
        "$bin/bench/bench_keys" rtt "$load" "$server" "$secure_port" bench "$hex" "$round_trips" \
            >>"$work/krtt.keyed"
    done
    # The servers' own processor time during the floods, which the load generators' share of
    # the machine does not change: the keyed load generator encrypts, the plain one does not.
    local plain_ticks=0 keyed_ticks=0 t
    cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
    for n in $(seq "$rounds"); do
        t=$(cpu_ticks "$pid")
        loadgen "$plain_port" flood "$flood" "$window" >>"$work/kflood.plain"
        plain_ticks=$((plain_ticks + $(cpu_ticks "$pid") - t))
        t=$(cpu_ticks "$keyed_pid")
        "$bin/bench/bench_keys" flood "$load" "$server" "$secure_port" bench "$hex" "$flood" \
            "$window" >>"$work/kflood.keyed"
        keyed_ticks=$((keyed_ticks + $(cpu_ticks "$keyed_pid") - t))
    done
    local alive=alive
    kill -0 "$keyed_pid" 2>/dev/null || alive="died"
    stop "$pid" "$keyed_pid"
    pid=
    keyed_pid=

    local c a b
    printf '\n%-44s %12s %12s %7s\n' "" plain keyed ratio
    for row in "connect client, start to first answer (ms):1" \
        "connect client, first datagram to answer (ms):2"; do
        IFS=: read -r label c <<<"$row"
        a=$(awk -v c="$c" '{ print $c }' "$work/first.plain" | median)
        b=$(awk -v c="$c" '{ print $c }' "$work/first.keyed" | median)
        printf '%-44s %12s %12s %7s\n' "$label" "$a" "$b" "$(ratio "$b" "$a")"
    done
    echo "  the key adds $(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f", b - a }') ms after the" \
        "first datagram (median of $client_runs each; exit statuses plain:" \
        "$(awk '{ print $3 }' "$work/first.plain" | sort -u | tr '\n' ' ')keyed:" \
        "$(awk '{ print $3 }' "$work/first.keyed" | sort -u | tr '\n' ' '))"
    for row in "ping round trip median (us):1:krtt" "ping round trip 99th percentile (us):2:krtt" \
        "flood answers per second:1:kflood"; do
        IFS=: read -r label c kind <<<"$row"
        a=$(awk -v c="$c" '{ print $c }' "$work/$kind.plain" | median)
        b=$(awk -v c="$c" '{ print $c }' "$work/$kind.keyed" | median)
        printf '%-44s %12s %12s %7s\n' "$label" "$a" "$b" "$(ratio "$b" "$a")"
    done
    per_answer() {
        awk -v t="$1" -v hz="$(getconf CLK_TCK)" '{ n += $2 } END { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }' "$2"
    }
    a=$(per_answer "$plain_ticks" "$work/kflood.plain")
    b=$(per_answer "$keyed_ticks" "$work/kflood.keyed")
    printf '%-44s %12s %12s %7s\n' "server processor time per flood answer (us)" "$a" "$b" "$(ratio "$b" "$a")"
    printf '%-44s %12s %12s\n' "lost in round trips / floods" \
        "$(awk '{ s += $3 } END { print s + 0 }' "$work/krtt.plain") / $(awk '{ s += $3 } END { print s + 0 }' "$work/kflood.plain")" \
        "$(awk '{ s += $3 } END { print s + 0 }' "$work/krtt.keyed") / $(awk '{ s += $3 } END { print s + 0 }' "$work/kflood.keyed")"
    echo "DTLS handshake alone (cookie exchange included): median $hs_median ms, 90th percentile" \
        "$hs_p90 ms, $hs_failed of $handshakes failed; keyed server $alive"
    echo "targets: the key adds at most 5 ms after the first datagram; keyed flood rate >= 0.5x"
}

# The usage record: `kestro --usage` over 100,000 sessions, and the size of ten years.
usage() {
    local db=$work/usage/usage.sqlite big=$work/usage/ten-years.sqlite n t0 t1
    echo
    echo "== usage record: 100,000 sessions (100 a day); kestro --usage from start to exit," \
        "median of $usage_runs runs; then 365,000 sessions (ten years of 100 a day)"
    rm -rf "$work/usage"
    "$bin/bench/bench_usage_fill" "$db" 100000 100
    # time_usage ARGS...: the median wall time of `kestro ARGS...`, in ms.
    time_usage() {
        for n in $(seq "$usage_runs"); do
            t0=$(date +%s%N)
            env -i PATH=/usr/bin:/bin HOME="$work" LANG=en_US.UTF-8 KESTRO_USAGE_DB="$db" \
                "$kestro" "$@" >"$work/usage.out"
            t1=$(date +%s%N)
            awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", (b - a) / 1e6 }'
        done | median
    }
    local month days start
    # The program's start and end alone, for reference: what a busy machine adds to both.
    start=$(time_usage --version)
    month=$(time_usage --usage)
    days=$(time_usage --usage --by day --days 3660)
    printf '%-44s %10s\n' "kestro --version, for reference (ms)" "$start"
    printf '%-44s %10s\n' "kestro --usage (this month, by entry) (ms)" "$month"
    printf '%-44s %10s\n' "kestro --usage --by day --days 3660 (ms)" "$days"
    "$bin/bench/bench_usage_fill" "$big" 365000 100
    local bytes
    # The file and whatever write-ahead log the writer left beside it.
    bytes=$(find "$work/usage" -name "$(basename "$big")*" -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
    printf '%-44s %10s\n' "365,000 sessions on disk (MB)" \
        "$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1e6 }')"
    echo "targets: kestro --usage at most 200 ms; ten years under 50 MB"
}

# `kestro --usage` printing a line per session of a large record, against one line of the same.
rows() {
    local db=$work/rows/usage.sqlite
    echo
    echo "== usage rows: $usage_rows sessions of this month from as many hosts; kestro --usage" \
        "from start to exit, wall time and peak resident memory (median of 3 runs)"
    rm -rf "$work/rows"
    "$bin/bench/bench_usage_fill" "$db" "$usage_rows" 1 hosts
    # run_usage ARGS...: "ms peak-kB lines" of `kestro --usage ARGS...`, output to a file; the
    # children's peak from getrusage, which outlives them.
    run_usage() {
        python3 - "$work/rows.out" env -i PATH=/usr/bin:/bin HOME="$work" LANG=en_US.UTF-8 \
            KESTRO_USAGE_DB="$db" "$kestro" --usage "$@" <<'PY'
import resource, subprocess, sys, time
with open(sys.argv[1], "wb") as out:
    start = time.monotonic()
    subprocess.run(sys.argv[2:], stdout=out, check=True)
    elapsed = time.monotonic() - start
lines = sum(1 for _ in open(sys.argv[1], "rb"))
print(f"{elapsed * 1000:.0f} {resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss} {lines}")
PY
    }
    local label args one ms kb lines ref_ms ref_kb
    printf '\n%-38s %10s %10s %8s %8s %10s\n' "" "ms" "peak kB" "x time" "x memory" "lines"
    for label in "one line (--by entry):--by entry" "a line per session (--by host):--by host" \
        "the same as JSON (--by host --json):--by host --json"; do
        args=${label#*:}
        # Three runs; the median by time (each run's peak is its own).
        # shellcheck disable=SC2086
        one=$(for _ in 1 2 3; do run_usage $args; done | sort -n | sed -n 2p)
        read -r ms kb lines <<<"$one"
        [ -n "${ref_ms:-}" ] || { ref_ms=$ms; ref_kb=$kb; }
        printf '%-38s %10s %10s %8s %8s %10s\n' "${label%%:*}" "$ms" "$kb" \
            "$(ratio "$ms" "$ref_ms")" "$(ratio "$kb" "$ref_kb")" "$lines"
    done
    echo "targets: memory grows with the lines printed (about 100 bytes a line), never with a copy" \
        "of the whole report"
}

# A server with a connection up and recorded, and the same server without a record, side by
# side; "ping" from the load address to each in alternation.
record() {
    local recorded_port=$((port + 8)) plain_port=$((port + 9)) p rows
    echo
    echo "== record: ping with a connection up, recorded (KESTRO_USAGE_DB in the work directory)" \
        "on port $recorded_port against no record (KESTRO_USAGE_DB=none) on port $plain_port;" \
        "$rounds rounds of $round_trips round trips in alternation"
    printf 'Up\t8192@0\t100000\n' >"$work/phonebook.record"
    start_server "$recorded_port" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook.record" \
        KESTRO_USAGE_DB="$work/usage.sqlite"
    record_pid=$pid
    start_server "$plain_port" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook.record" \
        KESTRO_USAGE_DB=none
    # Each with its line up (100 kB/s, counted while the pings run) before the measurement.
    for p in "$recorded_port" "$plain_port"; do
        "$bin/bench/bench_load" dial 127.0.0.4 "$server" "$p" Up 1500 >"$work/record.dial.$p" || true
        grep -q 'status:8192' "$work/record.dial.$p" || echo "no connection on port $p"
    done
    : >"$work/rtt.recorded" && : >"$work/rtt.norecord"
    # Whichever server is measured second in a round comes out slower (some 15 % with no record
    # on either side): the order alternates from round to round.
    for n in $(seq "$rounds"); do
        if [ $((n % 2)) -eq 1 ]; then
            loadgen "$plain_port" rtt "$round_trips" >>"$work/rtt.norecord"
            loadgen "$recorded_port" rtt "$round_trips" >>"$work/rtt.recorded"
        else
            loadgen "$recorded_port" rtt "$round_trips" >>"$work/rtt.recorded"
            loadgen "$plain_port" rtt "$round_trips" >>"$work/rtt.norecord"
        fi
    done
    stop "$record_pid" "$pid"
    record_pid=
    pid=
    printf '\n%-34s %12s %12s %7s\n' "" "no record" recorded ratio
    for row in "round trip median (us):1" "round trip 99th percentile (us):2"; do
        IFS=: read -r label col <<<"$row"
        a=$(awk -v c="$col" '{ print $c }' "$work/rtt.norecord" | median)
        b=$(awk -v c="$col" '{ print $c }' "$work/rtt.recorded" | median)
        printf '%-34s %12s %12s %7s\n' "$label" "$a" "$b" "$(ratio "$b" "$a")"
    done
    printf '%-34s %12s %12s\n' "lost" "$(awk '{ s += $3 } END { print s + 0 }' "$work/rtt.norecord")" \
        "$(awk '{ s += $3 } END { print s + 0 }' "$work/rtt.recorded")"
    rows=$( [ -s "$work/usage.sqlite" ] && echo "record file $(stat -c %s "$work/usage.sqlite") bytes" ||
        echo "no record file")
    echo "$rows"
    echo "targets: no measurable difference (ratio of the medians within the noise, about 1.0)"
}

# The web front of one server: wrk against /healthz and /api/state in alternation, memory over
# a fixed number of requests, then the event streams of one dial.
web() {
    # The front on 127.0.0.1, the loopback address of the interface: an address of 127/8 that
    # no interface carries has no arrival interface for the admission.
    local udp_port=$((port + 10)) web_port=$((port + 11)) web_ip=127.0.0.1 url n
    echo
    echo "== web front on $web_ip:$web_port: wrk with 8 keep-alive connections, $rounds rounds" \
        "of ${web_seconds}s against /healthz and /api/state in alternation; memory over" \
        "$web_requests requests of /api/state; $web_streams event streams and one dial"
    # The figures of a run on one line: requests per second, the 99th percentile latency (ms),
    # the requests, the failed ones (errors and statuses above 399).
    cat >"$work/wrk.lua" <<'LUA'
function done(summary, latency)
    local e = summary.errors
    io.write(string.format("%.0f %.2f %d %d\n", summary.requests / summary.duration * 1e6,
        latency:percentile(99) / 1000, summary.requests,
        e.connect + e.read + e.write + e.status + e.timeout))
end
LUA
    # wrk_run SECONDS PATH: two threads of four connections each.
    wrk_run() { wrk -t2 -c8 -d "$1s" -s "$work/wrk.lua" "$url$2" | tail -n 1; }

    # Every state of a dial, 100 ms apart; 1 kB/s once connected.
    printf 'Office\t1@0,2@100,3@200,5@300,14@400,8192@500\t1000\nHome\n' >"$work/phonebook.web"
    start_server "$udp_port" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook.web" \
        KESTRO_WEB="$web_ip:$web_port" KESTRO_USAGE_DB="$work/web.sqlite" KESTRO_LIMITS="Office=10 GiB"
    for _ in $(seq 50); do (exec 3<>"/dev/tcp/$web_ip/$web_port") 2>/dev/null && break; sleep 0.1; done
    url=http://$web_ip:$web_port
    : >"$work/wrk.health" && : >"$work/wrk.state"
    for n in $(seq "$rounds"); do
        wrk_run "$web_seconds" /healthz >>"$work/wrk.health"
        wrk_run "$web_seconds" /api/state >>"$work/wrk.state"
    done
    # wrk runs for a time, not a count: long enough for the requests at the rate just seen.
    local rss_before rss_after counted streams seconds
    seconds=$(awk '{ print $1 }' "$work/wrk.state" | median |
        awk -v n="$web_requests" '{ s = $1 > 0 ? int(n / $1 * 1.2) + 1 : 60; print (s > 600 ? 600 : s) }')
    rss_before=$(rss_kb "$pid")
    counted=$(wrk_run "$seconds" /api/state)
    rss_after=$(rss_kb "$pid")
    streams=$(python3 bench/web_streams.py "$web_ip" "$web_port" Office "$web_streams" 10 \
        "1 2 3 5 14" 2>&1 | tail -n 1) || true
    stop "$pid"
    pid=

    local a b
    printf '\n%-44s %12s %12s %7s\n' "" /healthz /api/state ratio
    a=$(awk '{ print $1 }' "$work/wrk.health" | median)
    b=$(awk '{ print $1 }' "$work/wrk.state" | median)
    printf '%-44s %12s %12s %7s\n' "requests per second (median)" "$a" "$b" "$(ratio "$b" "$a")"
    a=$(awk '{ print $2 }' "$work/wrk.health" | median)
    b=$(awk '{ print $2 }' "$work/wrk.state" | median)
    printf '%-44s %12s %12s\n' "99th percentile latency (ms, median)" "$a" "$b"
    printf '%-44s %12s %12s\n' "requests / failed, all rounds" \
        "$(awk '{ r += $3; f += $4 } END { print r " / " f }' "$work/wrk.health")" \
        "$(awk '{ r += $3; f += $4 } END { print r " / " f }' "$work/wrk.state")"
    echo
    read -r _ _ n _ <<<"$counted"
    echo "server resident memory (kB): $rss_before before, $rss_after after $n requests of" \
        "/api/state (growth $(awk -v a="$rss_before" -v b="$rss_after" 'BEGIN { printf "%.1f", (b - a) / 1024 }') MB)"
    local ended total max median every states
    read -r ended total max median every states <<<"$streams"
    if [ -n "$every" ]; then
        echo "event streams: $ended of $total had the dial's end; every state at every stream:" \
            "$every (states: $states); the last state arrived at most $max ms after the server" \
            "reported it (median $median ms)"
    else
        echo "event streams: $streams"
    fi
    echo "targets: /api/state >= 0.8x the rate of /healthz, its 99th percentile < 5 ms; memory" \
        "growth < 5 MB; every stream every state, the last within 50 ms"
}

# IPv6 against IPv4, side by side in one network namespace of this run.
ipv6() {
    if [ "$(id -u)" != 0 ]; then
        echo "== ipv6: needs root for its network namespace; skipped"
        return 0
    fi
    local v4=127.0.0.1 v6=::1 load4=127.0.0.3 load6=fd00:99::3 pids=() target n
    bench_ns=kestro-bench-$$
    ip netns add "$bench_ns"
    ip -n "$bench_ns" link set lo up
    ip -n "$bench_ns" -6 address add "$load6/128" dev lo nodad
    # NAME|LOAD|SERVER|PORT of each responder measured: kestro and the reference, each on ::1
    # and on 127.0.0.1.
    local targets=("k4|$load4|$v4|$port" "k6|$load6|$v6|$((port + 1))"
        "r4|$load4|$v4|$((port + 2))" "r6|$load6|$v6|$((port + 3))")
    echo "== IPv6 against IPv4: kestro and the reference responder each on $v6 and on $v4 in a" \
        "namespace of this run, load from $load6 and $load4; $rounds rounds of $round_trips" \
        "round trips and of a flood of $flood with at most $window unanswered"
    in_ns() { ip netns exec "$bench_ns" "$@"; }
    for target in "${targets[@]}"; do
        IFS='|' read -r name from server_ip server_port <<<"$target"
        if [ "${name:0:1}" = k ]; then
            env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
                XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" \
                XDG_STATE_HOME="$work/state" KESTRO_RAS=sim KESTRO_PHONEBOOK="$work/phonebook" \
                KESTRO_BIND="$server_ip" KESTRO_PORT="$server_port" LANG=en_US.UTF-8 \
                ip netns exec "$bench_ns" "$kestro" /server >>"$work/server.out" \
                2>>"$work/server.err" &
        else
            in_ns "$bin/bench/bench_reference" "$server_ip" "$server_port" &
        fi
        pids+=($!)
        pid="${pids[*]}"
        for n in $(seq 50); do
            in_ns "$bin/bench/bench_load" alive "$from" "$server_ip" "$server_port" 200 \
                >/dev/null 2>&1 && break
            sleep 0.1
        done
        : >"$work/rtt.$name"
        : >"$work/flood.$name"
    done
    # measure MODE ARGS...: one run of MODE against each responder in turn, appended to its file.
    measure() {
        local kind=$1 target name from server_ip server_port
        for target in "${targets[@]}"; do
            IFS='|' read -r name from server_ip server_port <<<"$target"
            in_ns "$bin/bench/bench_load" "$kind" "$from" "$server_ip" "$server_port" "${@:2}" \
                >>"$work/$kind.$name"
        done
    }
    for _ in $(seq "$rounds"); do measure rtt "$round_trips"; done
    for _ in $(seq "$rounds"); do measure flood "$flood" "$window"; done
    stop "${pids[@]}"
    pid=
    ip netns delete "$bench_ns"
    bench_ns=
    column() { awk -v c="$1" '{ print $c }' "$2" | median; }
    printf '\n%-32s %9s %9s %6s %11s %11s %6s\n' "" "IPv4" "IPv6" "speed" "ref. IPv4" \
        "ref. IPv6" "speed"
    local k4 k6 r4 r6
    for row in "round trip median (us):1:rtt:time" "round trip 99th percentile (us):2:rtt:time" \
        "flood answers per second:1:flood:rate"; do
        IFS=: read -r label col kind unit <<<"$row"
        k4=$(column "$col" "$work/$kind.k4")
        k6=$(column "$col" "$work/$kind.k6")
        r4=$(column "$col" "$work/$kind.r4")
        r6=$(column "$col" "$work/$kind.r6")
        if [ "$unit" = time ]; then
            printf '%-32s %9s %9s %6s %11s %11s %6s\n' "$label" "$k4" "$k6" "$(ratio "$k4" "$k6")" \
                "$r4" "$r6" "$(ratio "$r4" "$r6")"
        else
            printf '%-32s %9s %9s %6s %11s %11s %6s\n' "$label" "$k4" "$k6" "$(ratio "$k6" "$k4")" \
                "$r4" "$r6" "$(ratio "$r6" "$r4")"
        fi
    done
    echo "(speed: IPv6 against IPv4, above 1 when IPv6 is faster; the reference's speed is the" \
        "host's own difference between the families)"
    echo "targets: kestro over IPv6 at least 0.9x its speed over IPv4 in round trips and in the" \
        "flood rate"
}

case $only in
all) throughput; latency; amplification; dial_pause; keys; usage; rows; record; web; ipv6 ;;
latency) latency ;;
amplification) amplification ;;
dial) dial_pause ;;
keys) keys ;;
usage) usage ;;
rows) rows ;;
record) record ;;
web) web ;;
ipv6) ipv6 ;;
*) echo "usage: scripts/bench.sh [latency|amplification|dial|keys|usage|rows|record|web|ipv6]" >&2; exit 2 ;;
esac

#!/bin/bash
# Starts a private bus with the NetworkManager double on it.
#
#   nm-double.sh [--profiles FILE.json] [--sysfs DIR] [--log FILE] [--events FILE]
#
# Defaults come from NM_DOUBLE_PROFILES, NM_DOUBLE_SYSFS (else KESTRO_SYSFS_NET),
# NM_DOUBLE_LOG and NM_DOUBLE_EVENTS (the template's "events" parameter). Once org.freedesktop.NetworkManager is owned it prints
#   DBUS_SYSTEM_BUS_ADDRESS=unix:path=...
# as its first line and runs until SIGTERM/SIGINT, then stops the bus and the
# double and removes its temporary directory. Exit status 1 when either fails to start.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3 # Debian's interpreter, which has dbusmock and gi
profiles=${NM_DOUBLE_PROFILES:-}
sysfs=${NM_DOUBLE_SYSFS:-${KESTRO_SYSFS_NET:-}}
log=${NM_DOUBLE_LOG:-}
events=${NM_DOUBLE_EVENTS:-}

while (($#)); do
    case $1 in
    --profiles) profiles=$2; shift 2 ;;
    --sysfs) sysfs=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --events) events=$2; shift 2 ;;
    *) echo "nm-double.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/nm-double.XXXXXX")
log=${log:-$tmp/dbusmock.log}
daemon=
mock=

stop() {
    trap - EXIT TERM INT
    set +e
    local pid
    for pid in $mock $daemon; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap stop EXIT
trap 'exit 0' TERM INT

dbus-daemon --config-file="$here/nm-bus.conf" --address="unix:path=$tmp/bus" \
    --nofork --nopidfile --nosyslog --print-address=3 3>"$tmp/address" &
daemon=$!

# Start-up waits in a test helper: bounded, 5 s at most each.
wait_for() {
    local i
    for ((i = 0; i < 100; i++)); do
        if "$@"; then return 0; fi
        sleep 0.05
    done
    return 1
}
wait_for test -s "$tmp/address" || { echo "nm-double.sh: dbus-daemon did not start" >&2; exit 1; }
address=$(head -n1 "$tmp/address")

params=$("$python" -c 'import json, sys; print(json.dumps({"profiles": sys.argv[1], "sysfs": sys.argv[2], "events": sys.argv[3]}))' \
    "$profiles" "$sysfs" "$events")
DBUS_SYSTEM_BUS_ADDRESS=$address "$python" -m dbusmock --system \
    --template "$here/nm_template.py" -p "$params" -l "$log" &
mock=$!

owned() {
    kill -0 "$mock" 2>/dev/null || return 2
    dbus-send --bus="$address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.NetworkManager 2>/dev/null |
        grep -q 'boolean true'
}
wait_for owned || { echo "nm-double.sh: the double did not start (log: $log)" >&2; cat "$log" >&2 || true; exit 1; }

echo "DBUS_SYSTEM_BUS_ADDRESS=$address"
wait "$mock" || true

#!/usr/bin/env bash
# The main job on the built-in simulated connection: a server on 127.0.0.2 and a client on
# 127.0.0.3 connect to "Office", then disconnect through the server's countdown, then the
# server is closed. With a display the windows appear; without one each copy prints what its
# windows show. Installs what is missing and builds first.
#
#   scripts/demo.sh        the simulated connection (KESTRO_RAS=sim)
#   scripts/demo.sh nm     the NetworkManager backend against the NetworkManager TEST DOUBLE
#                          (tests/doubles/nm-double.sh on a private bus; needs python3-dbusmock).
#                          No real NetworkManager and no real interface are touched.
set -euo pipefail
variant=${1:-sim}
cd "$(dirname "$0")/.."
scripts/build.sh --target kestro >/dev/null
bin=$PWD/build/kestro

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/server" "$work/client"
mkdir -p "$work/client/Kestro"
printf '[Settings]\nAutoClose=1\n' >"$work/client/Kestro/Kestro.conf"

quiet_line() { :; }
case $variant in
sim)
    # Office carries 400 bytes a second, which the usage record counts; that is below the
    # hang-up's busy threshold (256 bytes in half a second), so the disconnect goes through.
    printf 'Office\t\t400\nHome\n' >"$work/phonebook"
    export KESTRO_RAS=sim KESTRO_PHONEBOOK=$work/phonebook
    ;;
nm)
    echo "== NetworkManager TEST DOUBLE on a private bus (profiles: tests/doubles/nm-profiles.example.json)"
    tests/doubles/nm-double.sh --profiles tests/doubles/nm-profiles.example.json \
        --sysfs "$work/sysfs" >"$work/nm-double.out" &
    for _ in $(seq 100); do grep -q '^DBUS_SYSTEM_BUS_ADDRESS=' "$work/nm-double.out" 2>/dev/null && break; sleep 0.1; done
    address=$(sed -n 's/^DBUS_SYSTEM_BUS_ADDRESS=//p' "$work/nm-double.out")
    [ -n "$address" ] || { echo "the NetworkManager double did not start" >&2; exit 1; }
    export DBUS_SYSTEM_BUS_ADDRESS=$address KESTRO_RAS=nm KESTRO_SYSFS_NET=$work/sysfs
    echo "   double's bus: $address; its LAN profile is up and stays up"
    # Office carries traffic in the example profiles; a busy line would refuse the hang-up.
    quiet_line() {
        echo "== (double) Office's traffic stops"
        dbus-send --bus="$address" --print-reply --dest=org.freedesktop.NetworkManager \
            /org/freedesktop/NetworkManager org.kestro.NmDouble.SetRate string:Office uint32:0 >/dev/null
        sleep 1
    }
    ;;
*) echo "usage: scripts/demo.sh [sim|nm]" >&2; exit 2 ;;
esac

# Port 80 needs root or the capability to bind privileged ports; both ends must agree.
if [ "$(id -u)" != 0 ] && [ -z "${KESTRO_PORT:-}" ]; then export KESTRO_PORT=18080; fi
echo "== port ${KESTRO_PORT:-80}; server 127.0.0.2, client 127.0.0.3"
web_port=${KESTRO_DEMO_WEB_PORT:-8080}
echo "== the server's web page: http://127.0.0.2:$web_port/"

# The server keeps its usage record in the work folder, not in the user's ~/.local/state.
server() { XDG_RUNTIME_DIR="$work/server" XDG_CONFIG_HOME="$work/server" XDG_STATE_HOME="$work/server" KESTRO_BIND=127.0.0.2 KESTRO_WEB="127.0.0.2:$web_port" "$bin" "$@"; }
# What the web page shows, from its API.
web_state() {
    /usr/bin/python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode().strip())' \
        "http://127.0.0.2:$web_port/api/state" 2>&1 | sed -u 's/^/   web   | /'
}
client() { XDG_RUNTIME_DIR="$work/client" XDG_CONFIG_HOME="$work/client" KESTRO_BIND=127.0.0.3 "$bin" "$@"; }

echo "== kestro /server"
server /server 2>&1 | sed -u 's/^/   server| /' &
sleep 2.5

echo "== kestro /127.0.0.2 /connect:\"Office\""
client /127.0.0.2 '/connect:"Office"' 2>&1 | sed -u 's/^/   client| /'
echo "== GET http://127.0.0.2:$web_port/api/state"
web_state

quiet_line
echo "== kestro /127.0.0.2 /disconnect   (the server counts down and consents)"
client /127.0.0.2 /disconnect 2>&1 | sed -u 's/^/   client| /'

echo "== kestro /close"
server /close 2>&1 | sed -u 's/^/   close | /'
wait

echo "== kestro --usage   (the server's usage record of this month)"
server --usage 2>&1 | sed -u 's/^/   usage | /'
echo "== done"

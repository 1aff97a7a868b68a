#!/bin/bash
# Runs the real NetworkManager for one test: on a private system bus, in a mount namespace of
# its own (read-only /sys, so that it treats devices as ready without udev; private /run and
# /var/lib/NetworkManager), in the host's network namespace but managing only the interfaces
# of this run: two veth pairs whose far ends live in a network namespace of the run.
#
#   real-nm.sh
#
# On start it prints KEY=VALUE lines, then "ready":
#   DBUS_SYSTEM_BUS_ADDRESS  the private bus, for NetworkManager, nmcli and kestro
#   UPLINK_IF, UPLINK_ADDR   host end of the first veth and its address (static profile)
#   LEASE_IF                 host end of the second veth (DHCP profile, nobody answers)
#   MISSING_IF               an interface name of this run that does not exist
#   PEER_ADDR                the far end of the first veth, inside the run's namespace
#   NM_LOG                   NetworkManager's log (removed with the run's directory)
# A machine that cannot run it gets one line "skip: <why>" and exit status 77.
#
# Then it reads commands on standard input, one a line, each answered with "ok" or
# "error: <text>":
#   nm-kill        SIGKILL to NetworkManager, and wait until it has gone from the bus
#   nm-start       start NetworkManager again and wait until it manages the veths
#   traffic-on     the far end sends about 100 kB/s to the host end of the first veth;
#                  answered once the host end has received some
#   traffic-off    stops that
# At the end of input (the test ended or died) or on SIGTERM/SIGINT it kills what it started,
# deletes the veths and the namespace and removes its directory. Every helper also dies with
# this script (parent-death signal), so even a SIGKILL leaves no process and no interface.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)

skip() {
    echo "skip: $*"
    exit 77
}

[ "$(id -u)" = 0 ] || skip "not root: veth pairs and NetworkManager need root"
for program in /usr/sbin/NetworkManager /usr/bin/nmcli /usr/bin/dbus-daemon /usr/bin/dbus-send \
    /usr/bin/unshare /usr/bin/nsenter /usr/bin/setpriv /usr/bin/python3; do
    [ -x "$program" ] || skip "$program is missing"
done
ip=$(command -v ip) || skip "ip (iproute2) is missing"
# Shipped by the package; without it the private one could not be mounted in its place.
[ -d /var/lib/NetworkManager ] || skip "/var/lib/NetworkManager is missing"
unshare --mount --propagation private /bin/sh -c 'mount -o remount,bind,ro /sys' 2>/dev/null ||
    skip "no private mount namespace with a read-only /sys here"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/real-nm.XXXXXX") || exit 1
chmod 700 "$tmp"
bus_pid=
ns_pid=
nm_pid=
traffic_pid=
traffic_start=0

cleanup() {
    trap - EXIT TERM INT
    local pid
    for pid in $traffic_pid $nm_pid $bus_pid $ns_pid; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    # The namespace took the far ends with it; the near ends went with their pairs.
    for link in ${uplink_if:-} ${lease_if:-}; do
        "$ip" link del "$link" 2>/dev/null
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 0' TERM INT

# Waits for a condition, 10 s at most, in steps of 50 ms.
wait_for() {
    local i
    for ((i = 0; i < 200; i++)); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}

# Names: "kx" and the pid in hex, then one letter per role; at most 9 characters.
tag=kx$(printf %x $$)
uplink_if=${tag}u
lease_if=${tag}d
missing_if=${tag}m
# A /30 of the benchmarking range 198.18.0.0/15 per pid, so that parallel runs do not meet.
block=$(($$ % 16384))
uplink_addr="198.18.$((block / 64)).$((block % 64 * 4 + 1))"
peer_addr="198.18.$((block / 64)).$((block % 64 * 4 + 2))"

# The far ends live in an unnamed network namespace held by this process; it ends with it.
setpriv --pdeathsig KILL unshare --net sleep infinity &
ns_pid=$!
in_ns() { nsenter --net="/proc/$ns_pid/ns/net" "$@"; }
# Until unshare has run, the background process is still in this namespace, and whatever
# in_ns did would change the machine's own settings: wait until its namespace is another.
in_own_namespace() { [ "$(readlink "/proc/$ns_pid/ns/net")" != "$(readlink /proc/$$/ns/net)" ]; }
wait_for in_own_namespace || skip "no network namespaces here"
# No IPv6 chatter on the far ends: a quiet line stays quiet.
in_ns /bin/sh -c 'echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6' 2>/dev/null
"$ip" link add "$uplink_if" type veth peer name far0 netns "/proc/$ns_pid/ns/net" 2>/dev/null ||
    skip "no veth support (ip link add type veth failed)"
if ! "$ip" link add "$lease_if" type veth peer name far1 netns "/proc/$ns_pid/ns/net"; then
    echo "error: cannot add $lease_if" >&2
    exit 1
fi
in_ns "$ip" link set lo up
in_ns "$ip" addr add "$peer_addr/30" dev far0
in_ns "$ip" link set far0 up
in_ns "$ip" link set far1 up

mkdir -p "$tmp/connections" "$tmp/conf.d" "$tmp/system-conf.d" "$tmp/lib" "$tmp/run"
chmod 700 "$tmp/connections"
cat >"$tmp/NetworkManager.conf" <<EOF
[main]
plugins=keyfile
auth-polkit=false
dns=none
rc-manager=unmanaged
no-auto-default=*
hostname-mode=none

[logging]
level=INFO

[connectivity]
enabled=false

[keyfile]
path=$tmp/connections
unmanaged-devices=except:interface-name:${tag}*
EOF

setpriv --pdeathsig KILL dbus-daemon --config-file="$here/system-bus.conf" \
    --address="unix:path=$tmp/bus" --nofork --nopidfile --nosyslog --print-address=3 \
    3>"$tmp/address" 2>"$tmp/dbus-daemon.log" &
bus_pid=$!
wait_for test -s "$tmp/address" || { echo "error: dbus-daemon did not start" >&2; exit 1; }
address=$(head -n1 "$tmp/address")
export DBUS_SYSTEM_BUS_ADDRESS=$address

nm_on_bus() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.NetworkManager 2>/dev/null |
        grep -q 'boolean true'
}

nm_gone() { ! nm_on_bus; }

# Both veths managed and ready for a profile: "disconnected" (30) or further.
veths_managed() {
    local state
    for link in "$uplink_if" "$lease_if"; do
        state=$(nmcli -g GENERAL.STATE device show "$link" 2>/dev/null) || return 1
        case $state in
        "10 "* | "20 "* | "") return 1 ;;
        esac
    done
}

start_nm() {
    # Private /run (with NetworkManager's own directory kept in this run's folder across
    # restarts), private /var/lib/NetworkManager, read-only /sys. And a /dev of the few nodes
    # NetworkManager and pppd use, on a nodev mount, and no modprobe: pppd finds no /dev/ppp
    # and cannot make one that opens, so it fails alike on every kernel, loads no module and
    # leaves no node behind.
    # shellcheck disable=SC2016 # the inner shell expands its own arguments
    setpriv --pdeathsig KILL unshare --mount --propagation private -- /bin/sh -c '
        set -e
        tmp=$1
        mount -o remount,bind,ro /sys
        mount -t tmpfs -o mode=755 tmpfs /run
        mkdir /run/NetworkManager /run/host-dev
        mount --bind "$tmp/run" /run/NetworkManager
        mount --bind "$tmp/lib" /var/lib/NetworkManager
        mount --bind /dev /run/host-dev
        mount -t tmpfs -o nodev,mode=755 tmpfs /dev
        for node in null zero full random urandom tty; do
            touch "/dev/$node"
            mount --bind "/run/host-dev/$node" "/dev/$node"
        done
        umount /run/host-dev
        ln -s /proc/self/fd /dev/fd
        [ ! -e /sbin/modprobe ] || mount --bind /bin/false /sbin/modprobe
        exec /usr/sbin/NetworkManager --debug --config="$tmp/NetworkManager.conf" \
            --config-dir="$tmp/conf.d" --system-config-dir="$tmp/system-conf.d" \
            --intern-config="$tmp/lib/NetworkManager-intern.conf" \
            --state-file="$tmp/lib/NetworkManager.state" \
            --pid-file="$tmp/run/NetworkManager.pid"
    ' real-nm "$tmp" >>"$tmp/NetworkManager.log" 2>&1 &
    nm_pid=$!
    if ! wait_for nm_on_bus || ! wait_for veths_managed; then
        echo "error: NetworkManager did not come up; its log:" >&2
        cat "$tmp/NetworkManager.log" >&2
        return 1
    fi
}

traffic_on() {
    setpriv --pdeathsig KILL nsenter --net="/proc/$ns_pid/ns/net" /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while True:
    try:
        s.sendto(b"k" * 1000, (sys.argv[1], 9))
    except OSError:
        pass
    time.sleep(0.01)
' "$uplink_addr" &
    traffic_pid=$!
    # Answered once the line is busy: the counter has grown by a few datagrams.
    traffic_start=$(received)
    wait_for traffic_flows
}
received() { cat "/sys/class/net/$uplink_if/statistics/rx_bytes"; }
traffic_flows() { (($(received) - traffic_start > 4000)); }

start_nm || exit 1

echo "DBUS_SYSTEM_BUS_ADDRESS=$address"
echo "UPLINK_IF=$uplink_if"
echo "UPLINK_ADDR=$uplink_addr"
echo "PEER_ADDR=$peer_addr"
echo "LEASE_IF=$lease_if"
echo "MISSING_IF=$missing_if"
echo "NM_LOG=$tmp/NetworkManager.log"
echo ready

while read -r command; do
    case $command in
    nm-kill)
        kill -KILL "$nm_pid" 2>/dev/null
        wait "$nm_pid" 2>/dev/null
        nm_pid=
        if wait_for nm_gone; then echo ok; else echo "error: still on the bus"; fi
        ;;
    nm-start)
        if start_nm 2>>"$tmp/errors"; then echo ok; else echo "error: see $tmp/NetworkManager.log"; fi
        ;;
    traffic-on)
        if traffic_on; then echo ok; else echo "error: no traffic on $uplink_if"; fi
        ;;
    traffic-off)
        kill -KILL "$traffic_pid" 2>/dev/null
        wait "$traffic_pid" 2>/dev/null
        traffic_pid=
        echo ok
        ;;
    *) echo "error: unknown command $command" ;;
    esac
done

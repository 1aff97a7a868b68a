#!/usr/bin/env bash
# Installs the Debian package on this machine and checks it as an administrator would use it.
# For CI on a fresh Debian 12 machine, as root, without systemd running.
#
# Usage: tests/packaging/check_deb_install.sh DEB
#        tests/packaging/check_deb_install.sh --server-only KESTRO-BINARY USER
#
# --server-only  installs nothing: runs only the port-80 check, with the given binary as the
#     given (existing or numeric) user; for trying the check on a shared machine.
#
# The server check: as USER, with CAP_NET_BIND_SERVICE as its only capability (ambient, and the
# whole bounding set), the server binds port 80 on 127.0.0.9 and answers "ping" from
# 127.0.0.10 port 80 with "ready"; SIGTERM ends it and leaves no socket file behind.
set -euo pipefail
python=/usr/bin/python3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 2; }

server_only=
if [ "${1:-}" = --server-only ]; then
    server_only=1
    binary=$2
    user=$3
else
    deb=$(realpath "$1")
    binary=/usr/bin/kestro
    user=kestro
fi

work=$(mktemp -d)
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$server_only" ]; then
    export DEBIAN_FRONTEND=noninteractive
    # Only what the package needs: the recommended NetworkManager or ppp are not under test.
    apt-get install -y --no-install-recommends "$deb"
    version=$(dpkg-deb -f "$deb" Version)

    out=$(kestro --version)
    [ "$out" = "kestro $version" ] && pass "kestro --version: $out" ||
        fail "kestro --version printed '$out', not 'kestro $version'"

    # The system user of the service: its own group, member of dip, home /var/lib/kestro.
    id kestro
    id -nG kestro | tr ' ' '\n' | grep -qx dip && pass "user kestro is in group dip" ||
        fail "user kestro is not in group dip: $(id -nG kestro)"
    id -ng kestro | grep -qx kestro || fail "primary group of kestro: $(id -ng kestro)"
    [ "$(getent passwd kestro | cut -d: -f6)" = /var/lib/kestro ] ||
        fail "home of kestro: $(getent passwd kestro | cut -d: -f6)"
    [ "$(id -u kestro)" -lt 1000 ] || fail "kestro is not a system user: uid $(id -u kestro)"

    # The installed unit, now that /usr/bin/kestro exists; warnings leave the status 0.
    if SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
        /lib/systemd/system/kestro.service >"$work/verify.out" 2>&1 && [ ! -s "$work/verify.out" ]
    then pass "systemd-analyze verify of the installed unit"; else
        fail "systemd-analyze verify:"; cat "$work/verify.out" >&2
    fi
    dpkg-query -W -f '${Conffiles}\n' kestro | grep -q /etc/default/kestro &&
        pass "/etc/default/kestro is a conffile" || fail "/etc/default/kestro is no conffile"
fi

# ---- port 80 as the unprivileged user ----------------------------------------------------------
group=$(id -g "$user" 2>/dev/null || echo "$user")
runtime=$work/runtime
config=$work/config
mkdir -m 0700 "$runtime" "$config"
chown "$user:$group" "$runtime" "$config"
chmod 0711 "$work"
if [ -n "$server_only" ]; then
    # The binary must be reachable by the user; a copy in the checked directory is.
    install -m 0755 "$binary" "$work/kestro"
    binary=$work/kestro
fi

env -i PATH=/usr/bin:/bin HOME="$config" QT_QPA_PLATFORM=offscreen KESTRO_RAS=sim \
    KESTRO_BIND=127.0.0.9 XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$config" \
    setpriv --reuid "$user" --regid "$group" --clear-groups \
    --inh-caps -all,+net_bind_service --ambient-caps -all,+net_bind_service \
    --bounding-set -all,+net_bind_service \
    "$binary" /server >"$work/server.out" 2>"$work/server.err" &
server_pid=$!

# Sends "ping" from 127.0.0.10 port 80 until "ready" comes back (the server needs a moment).
answer=$("$python" - <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.10", 80))
s.settimeout(0.5)
deadline = time.monotonic() + 15
while time.monotonic() < deadline:
    s.sendto(b"ping", ("127.0.0.9", 80))
    try:
        data, sender = s.recvfrom(2048)
    except socket.timeout:
        continue
    print(data.decode("latin-1"), "%s:%d" % sender)
    sys.exit(0)
print("no answer")
PY
)
if [ "$answer" = "ready 127.0.0.9:80" ]; then
    pass "server as $user with only cap_net_bind_service answers ping on port 80"
else
    fail "server answer: '$answer'"
    cat "$work/server.err" >&2
fi
# CAP_NET_BIND_SERVICE is bit 10: the server holds it and nothing else, and cannot regain more.
caps=$(grep -E '^Cap(Eff|Bnd|Amb):' "/proc/$server_pid/status" | awk '{print $2}' | sort -u)
[ "$caps" = 0000000000000400 ] && pass "server capabilities: only cap_net_bind_service" ||
    fail "server capabilities: $(grep ^Cap "/proc/$server_pid/status" | tr '\n' ' ')"

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=
[ "$status" = 0 ] && pass "SIGTERM: exit status 0" || fail "SIGTERM: exit status $status"
leftovers=$(find "$runtime" -type s)
[ -z "$leftovers" ] && pass "no socket file left" || fail "socket files left: $leftovers"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all install checks passed"

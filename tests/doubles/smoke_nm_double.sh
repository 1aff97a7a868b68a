#!/bin/bash
# Starts the NetworkManager double with nm-profiles.example.json and checks it
# with smoke_nm_double.py. Exit status 0 on success, 77 (skip) without dbusmock.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 -c 'import dbusmock, dbus, gi' 2>/dev/null || { echo "python3-dbusmock missing: skipped"; exit 77; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/smoke-nm.XXXXXX")
exec {out}< <(exec "$here/nm-double.sh" --profiles "$here/nm-profiles.example.json" --sysfs "$tmp/sys")
launcher=$!
trap 'kill "$launcher" 2>/dev/null; wait "$launcher" 2>/dev/null; rm -rf "$tmp"' EXIT

if ! read -r -t 15 -u "$out" line || [[ $line != DBUS_SYSTEM_BUS_ADDRESS=* ]]; then
    echo "the double did not start" >&2
    exit 1
fi
/usr/bin/python3 "$here/smoke_nm_double.py" "${line#DBUS_SYSTEM_BUS_ADDRESS=}" "$tmp/sys"

#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build and test, where they are missing.
set -euo pipefail
# ppp: the real /usr/sbin/pppd of the end-to-end tests.
packages=(cmake ninja-build g++ qt6-base-dev qt6-base-dev-tools libgl-dev dbus python3-dbusmock ppp)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    echo "installing: ${missing[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
        "${missing[@]}" >/dev/null
fi

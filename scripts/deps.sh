#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build and test, where they are missing.
# Usage: scripts/deps.sh [--clang]   --clang: also clang and its sanitizer runtimes (build-asan/)
set -euo pipefail
packages=(cmake ninja-build g++ lld qt6-base-dev qt6-base-dev-tools libgl-dev dbus python3-dbusmock
    libqt6sql6-sqlite  # Qt SQL's SQLite driver, for the usage record
    openssl  # s_client, the DTLS client of another make in e2e_openssl
    faketime  # libfaketime, the wall clock of e2e_wall_clock
    libmicrohttpd-dev  # the web front's HTTP server
    libqrencode-dev)  # kestro --pair draws its link as a QR code
if [ "${1:-}" = --clang ]; then packages+=(clang libclang-rt-14-dev); fi
# The real NetworkManager, pppd and ip of the end-to-end tests, without what they recommend
# (ModemManager, wpasupplicant, dnsmasq: nothing the tests use).
lean_packages=(network-manager ppp iproute2)

missing_of() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
    done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_lean < <(missing_of "${lean_packages[@]}")
if ((${#missing[@]} + ${#missing_lean[@]})); then
    sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    echo "installing: ${missing[*]} ${missing_lean[*]}"
    "${sudo_cmd[@]}" apt-get update -qq
    if ((${#missing[@]})); then
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
            "${missing[@]}" >/dev/null
    fi
    if ((${#missing_lean[@]})); then
        DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
            --no-install-recommends "${missing_lean[@]}" >/dev/null
    fi
fi

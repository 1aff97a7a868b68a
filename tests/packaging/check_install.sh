#!/usr/bin/env bash
# Checks the install rules and the Debian package.
# Usage: tests/packaging/check_install.sh [BUILD-DIR]
#   Without BUILD-DIR it configures and builds kestro in a temporary directory.
# Needs cmake, ninja, dpkg-dev (dpkg-shlibdeps), groff-base and systemd (systemd-analyze);
# does not need systemd to be running, nor root.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd)
else
    build=$work/build
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j2 kestro kestro_manpage kestro_changelog >/dev/null

# ---- the installed tree ------------------------------------------------------------------------
dest=$work/dest
DESTDIR=$dest cmake --install "$build" --prefix /usr >/dev/null
expected=(
    /usr/bin/kestro
    /usr/share/man/man1/kestro.1.gz
    /usr/share/doc/kestro/copyright
    /usr/share/doc/kestro/changelog.gz
    /lib/systemd/system/kestro.service
    /usr/share/kestro/pppd.conf
    /usr/share/polkit-1/rules.d/kestro-network-control.rules
    /etc/default/kestro
)
actual=$(cd "$dest" && find . -type f | sed 's/^\.//' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
if [ "$actual" = "$wanted" ]; then pass "installed tree"; else
    fail "installed tree differs:"; diff <(echo "$wanted") <(echo "$actual") >&2 || true
fi
[ -x "$dest/usr/bin/kestro" ] && pass "kestro is executable" || fail "kestro not executable"
for f in "${expected[@]:1}"; do
    mode=$(stat -c %a "$dest$f")
    [ "$mode" = 644 ] || fail "$f has mode $mode, not 644"
done

# Manual: gzipped, and groff renders it without a warning.
if zcat "$dest/usr/share/man/man1/kestro.1.gz" | groff -man -Tutf8 -ww -z 2>"$work/groff.err" &&
    [ ! -s "$work/groff.err" ]; then pass "manual renders without warnings"; else
    fail "groff warnings:"; cat "$work/groff.err" >&2
fi
for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT FILES "EXIT STATUS" EXAMPLES PERMISSIONS; do
    zcat "$dest/usr/share/man/man1/kestro.1.gz" | grep -qx "\.SH \"\{0,1\}$section\"\{0,1\}" ||
        fail "manual lacks section $section"
done

# Every setting of the service is documented in the settings file and in the manual.
for var in KESTRO_PREFIX KESTRO_PORT KESTRO_BIND KESTRO_RAS KESTRO_NM_TYPES KESTRO_PPP_PEERS \
    KESTRO_PPPD KESTRO_SYSFS_NET KESTRO_PHONEBOOK KESTRO_DIAL_LIMIT KESTRO_IDLE_MINUTES \
    KESTRO_WEB_HOSTS KESTRO_WEB_CERT KESTRO_WEB_CERT_KEY; do
    grep -q "^#$var=" "$dest/etc/default/kestro" || fail "settings file lacks #$var="
    zcat "$dest/usr/share/man/man1/kestro.1.gz" | grep -q "$var" || fail "manual lacks $var"
done
# Nothing in the settings file is active but the web page, which the service serves at 8080:
# every other default is commented out.
if grep -v '^#' "$dest/etc/default/kestro" | grep -vx 'KESTRO_WEB=8080' | grep -q .; then
    fail "active line in settings file"
fi
grep -qx 'KESTRO_WEB=8080' "$dest/etc/default/kestro" || fail "settings file lacks KESTRO_WEB=8080"

# ---- the unit, as systemd reads it --------------------------------------------------------------
# systemd-analyze checks the unit below --root, where it also looks for /usr/bin/kestro and the
# units it names; those come from the host. Warnings (unknown or unparsable options) leave the
# exit status 0, so any output counts as a failure.
verify_root() {
    local root=$1
    mkdir -p "$root/lib/systemd/system"
    for unit in /lib/systemd/system/*.target /lib/systemd/system/*.slice; do
        [ -e "$root/lib/systemd/system/${unit##*/}" ] || cp -P "$unit" "$root/lib/systemd/system/"
    done
    SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no --root="$root" \
        /lib/systemd/system/kestro.service >"$work/verify.out" 2>&1
}
cp -a "$dest" "$work/root"
if verify_root "$work/root" && [ ! -s "$work/verify.out" ]; then pass "systemd-analyze verify"; else
    fail "systemd-analyze verify:"; cat "$work/verify.out" >&2
fi
mkdir -p "$work/root/etc/systemd/system/kestro.service.d"
cp "$dest/usr/share/kestro/pppd.conf" "$work/root/etc/systemd/system/kestro.service.d/"
if verify_root "$work/root" && [ ! -s "$work/verify.out" ]; then
    pass "systemd-analyze verify with the pppd drop-in"
else
    fail "systemd-analyze verify with the pppd drop-in:"; cat "$work/verify.out" >&2
fi
# The drop-in must lift every setting that would keep the setuid pppd from becoming root.
security=$(systemd-analyze security --offline=true --root="$work/root" kestro.service 2>/dev/null)
for needle in "CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)" "CapabilityBoundingSet=~CAP_NET_ADMIN" \
    "RestrictSUIDSGID=" "LockPersonality=" "SystemCallArchitectures=" "ProtectClock=" \
    "PrivateDevices=" "ProtectKernelTunables=" "ProtectKernelModules=" "ProtectKernelLogs=" \
    "ProtectHostname=" "RestrictNamespaces=~user" "RestrictRealtime=" "RestrictAddressFamilies=~AF_PACKET"; do
    grep -F -- "✗ $needle" <<<"$security" >/dev/null || fail "pppd drop-in leaves $needle set"
done
rm -r "$work/root/etc/systemd/system/kestro.service.d"
security=$(systemd-analyze security --offline=true --root="$work/root" kestro.service 2>/dev/null)
for needle in "CapabilityBoundingSet=~CAP_NET_ADMIN" "CapabilityBoundingSet=~CAP_SET(UID|GID|PCAP)" \
    "RestrictSUIDSGID=" "PrivateDevices=" "ProtectSystem="; do
    grep -F -- "✓ $needle" <<<"$security" >/dev/null || fail "the unit does not set $needle"
done
pass "systemd-analyze security (with and without the drop-in)"

# ---- the Debian package -------------------------------------------------------------------------
rm -f "$build"/kestro_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.out" 2>&1) || { cat "$work/cpack.out" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$build/kestro_${version}_${arch}.deb
if [ -f "$deb" ]; then pass "package $(basename "$deb")"; else
    fail "no $deb:"; ls "$build"/*.deb >&2 || true; exit 1
fi
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kestro ] || fail "Package: $(field Package)"
[ "$(field Section)" = net ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
for dep in adduser libc6 libqt6core6 libqt6network6 libqt6widgets6 libqt6sql6-sqlite; do
    grep -q "\b$dep\b" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
grep -q "network-manager | ppp" <<<"$(field Recommends)" || fail "Recommends: $(field Recommends)"
ctrl=$work/ctrl
dpkg-deb -e "$deb" "$ctrl"
[ "$(cat "$ctrl/conffiles")" = /etc/default/kestro ] || fail "conffiles: $(cat "$ctrl/conffiles")"
for script in postinst postrm; do
    [ -x "$ctrl/$script" ] || fail "$script missing or not executable"
    sh -n "$ctrl/$script" || fail "$script has a syntax error"
done
grep -q "adduser --system --group" "$ctrl/postinst" || fail "postinst creates no system user"
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's/^\.//' | sort)
if [ "$contents" = "$wanted" ]; then pass "package contents"; else
    fail "package contents differ:"; diff <(echo "$wanted") <(echo "$contents") >&2 || true
fi
pass "control data"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all packaging checks passed"

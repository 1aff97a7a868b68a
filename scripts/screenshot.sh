#!/usr/bin/env bash
# Takes the README's pictures in a virtual X server (Xvfb): the client's status window after a
# successful connect, the server's hang-up dialog during its countdown, and the watch window
# (Xvfb has no tray, so the small window stands in for the tray icon). Server and clients talk
# over loopback; a headless client asks for the hang-up.
# Usage: scripts/screenshot.sh [DIR]   (default docs/: status-window.png, hangup-dialog.png,
# watch.png)
#        scripts/screenshot.sh web [DIR]   the web page in headless Chromium with a line up and
#        a recorded session, 360 and 1280 pixels wide (web-phone.png, web-desktop.png), by the
#        machinery of tests/web/test_browser.py
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = web ]; then
    scripts/build.sh --target kestro >/dev/null
    exec /usr/bin/python3 tests/web/test_browser.py "$PWD/build/kestro" --screenshots "${2:-docs}"
fi
dir=${1:-docs}

need=()
command -v Xvfb >/dev/null || need+=(xvfb)
command -v import >/dev/null || need+=(imagemagick)
command -v xwininfo >/dev/null || need+=(x11-utils)
if ((${#need[@]})); then
    sudo_cmd=(); [ "$(id -u)" = 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${need[@]}" >/dev/null
fi
scripts/build.sh >/dev/null
bin=$PWD/build/kestro

work=$(mktemp -d)
xvfb=
# The copies end first (SIGTERM ends each like its close request), then the X server.
cleanup() {
    local copies
    copies=$(jobs -p | grep -vx "${xvfb:-none}" || true)
    [ -z "$copies" ] || { kill $copies 2>/dev/null; wait $copies 2>/dev/null; }
    [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/server" "$work/client" "$work/hangup"
port=$((20000 + RANDOM % 20000))
display=:$((90 + RANDOM % 100))
mkdir -p "$dir"

Xvfb "$display" -screen 0 640x400x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 1

# Waits up to 15 s for a top-level window with this title and writes its picture.
snap() {
    local title=$1 out=$2 window=
    for _ in $(seq 150); do
        window=$(DISPLAY=$display xwininfo -root -tree | awk -v t="\"$title\"" 'index($0, t) {print $1; exit}')
        [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || { echo "no window \"$title\"" >&2; exit 1; }
    DISPLAY=$display import -window "$window" "$out"
    echo "wrote $out"
}

# The server on the display too: its hang-up dialog is a window there.
DISPLAY=$display XDG_RUNTIME_DIR="$work/server" XDG_CONFIG_HOME="$work/server" \
    KESTRO_PORT=$port KESTRO_BIND=127.0.0.2 LANG=en_US.UTF-8 QT_QPA_PLATFORM=xcb \
    "$bin" /server >/dev/null &
sleep 2.5

DISPLAY=$display XDG_RUNTIME_DIR="$work/client" XDG_CONFIG_HOME="$work/client" \
    KESTRO_PORT=$port KESTRO_BIND=127.0.0.3 LANG=en_US.UTF-8 QT_QPA_PLATFORM=xcb \
    "$bin" /127.0.0.2 '/connect:"Office"' >/dev/null &
# The simulated line is up about two seconds after the dial.
sleep 5
snap Kestro "$dir/status-window.png"

# The watch window, with the line to "Office" up from the connect above.
DISPLAY=$display XDG_RUNTIME_DIR="$work/client" XDG_CONFIG_HOME="$work/client" \
    KESTRO_PORT=$port KESTRO_BIND=127.0.0.5 LANG=en_US.UTF-8 QT_QPA_PLATFORM=xcb \
    "$bin" /127.0.0.2 /watch >/dev/null &
snap "Kestro - 127.0.0.2" "$dir/watch.png"

# A headless client asks for the hang-up; the server's dialog counts down from five.
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/hangup" XDG_CONFIG_HOME="$work/hangup" \
    KESTRO_PORT=$port KESTRO_BIND=127.0.0.4 LANG=en_US.UTF-8 QT_QPA_PLATFORM=offscreen \
    "$bin" /127.0.0.2 /disconnect >/dev/null &
sleep 2.5
snap Hangup "$dir/hangup-dialog.png"

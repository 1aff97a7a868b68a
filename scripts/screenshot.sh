#!/usr/bin/env bash
# Takes a picture of the status window after a successful connect, and one of the watch
# window (docs/watch.png, next to the first picture), for the README:
# a headless server and a client on a virtual display talk over loopback.
# Usage: scripts/screenshot.sh [output.png]   (default docs/status-window.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/status-window.png}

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
bin=build/src/kestro

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/server" "$work/client"
port=$((20000 + RANDOM % 20000))
display=:$((90 + RANDOM % 100))

Xvfb "$display" -screen 0 640x400x24 -nolisten tcp >/dev/null 2>&1 &
sleep 1

env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/server" XDG_CONFIG_HOME="$work/server" \
    KESTRO_PORT=$port KESTRO_BIND=127.0.0.2 LANG=en_US.UTF-8 "$bin" /server >/dev/null &
sleep 2.5

DISPLAY=$display XDG_RUNTIME_DIR="$work/client" XDG_CONFIG_HOME="$work/client" \
    KESTRO_PORT=$port KESTRO_BIND=127.0.0.3 LANG=en_US.UTF-8 QT_QPA_PLATFORM=xcb \
    "$bin" /127.0.0.2 '/connect:"Office"' &
# The simulated line is up about two seconds after the dial.
sleep 5

window=$(DISPLAY=$display xwininfo -root -tree | awk '/"Kestro"/ {print $1; exit}')
mkdir -p "$(dirname "$out")"
DISPLAY=$display import -window "$window" "$out"
echo "wrote $out"

# The watch window (Xvfb has no tray, so the small window stands in for the tray icon), with
# the line to "Office" up from the connect above.
watch_out=$(dirname "$out")/watch.png
DISPLAY=$display XDG_RUNTIME_DIR="$work/client" XDG_CONFIG_HOME="$work/client" \
    KESTRO_PORT=$port KESTRO_BIND=127.0.0.4 LANG=en_US.UTF-8 QT_QPA_PLATFORM=xcb \
    "$bin" /127.0.0.2 /watch &
sleep 4
window=$(DISPLAY=$display xwininfo -root -tree | awk '/"Kestro - 127.0.0.2"/ {print $1; exit}')
DISPLAY=$display import -window "$window" "$watch_out"
echo "wrote $watch_out"

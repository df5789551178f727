#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts звуколов.
#   scripts/start.sh [BUILD_DIR]     (default: <repo>/build-run, where ./setup.sh run builds)
# On a desktop (a display and an answering sound server) it runs the program
# in the current folder, where the recordings land, as the user who typed
# the command. Anywhere else, a fresh headless container say, it runs the
# bounded demo of scripts/demo.sh instead.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${1:-$repo/build-run}
prog=$build/app/zvukolov

# Started through sudo: the program belongs to the user's session, not root's.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  uid=$(id -u "$SUDO_USER")
  exec sudo -u "$SUDO_USER" -- env DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" \
    XAUTHORITY="${XAUTHORITY:-}" XDG_RUNTIME_DIR="/run/user/$uid" PULSE_SERVER="${PULSE_SERVER:-}" \
    bash "$here/start.sh" "$build"
fi

if [ ! -x "$prog" ]; then
  echo "building the program in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target zvukolov -j"$(nproc)"
fi

desktop() {
  { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } &&
    command -v pactl >/dev/null && timeout 5 pactl info >/dev/null 2>&1
}
[ -n "${PULSE_SERVER:-}" ] || unset PULSE_SERVER
[ -n "${XAUTHORITY:-}" ] || unset XAUTHORITY

if desktop; then
  exec "$prog"
fi
echo "no display or no sound server here: running the demo"
exec "$here/demo.sh" "$prog"

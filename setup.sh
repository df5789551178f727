#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Sets everything up on a Debian machine, then starts the program or runs
# every test:
#   ./setup.sh run    install packages, build, start the program
#   ./setup.sh test   install packages, build, run every test
# Only the package installation needs root; it goes through sudo otherwise.
set -euo pipefail
cd "$(dirname "$0")"
here=$(pwd)

packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgl-dev libpulse-dev libpipewire-0.3-dev libsndfile1-dev
  qt6-translations-l10n
  googletest libgtest-dev libbenchmark-dev
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus
  xvfb xauth x11-utils xdotool imagemagick
  fonts-liberation2 sox libsox-fmt-pulse espeak-ng python3 dpkg-dev
  qt6-wayland weston at-spi2-core python3-pyatspi
  lintian appstream desktop-file-utils debhelper
  mmdebstrap autopkgtest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The test build keeps the thread rules' assertions on.
checks=OFF
[ "${1:-run}" = test ] && checks=ON
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_THREAD_CHECKS=$checks >/dev/null
cmake --build "$here/build" -j"$(nproc)"

case "${1:-run}" in
  run) exec "$here/scripts/start.sh" "$here/build" ;;
  test) cd "$here/build" && exec ctest --output-on-failure -j2 ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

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
mode=${1:-run}
case $mode in run | test) ;; *) echo "usage: $0 run|test" >&2; exit 2 ;; esac

# What the program, the tests and the benchmarks are compiled and linked with.
build=(
  build-essential cmake pkg-config librsvg2-bin
  qt6-base-dev libgl-dev libpulse-dev libpipewire-0.3-dev libsndfile1-dev
  googletest libgtest-dev libbenchmark-dev
)
packages=(
  "${build[@]}"
  qt6-translations-l10n
  pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber dbus
  xvfb xauth x11-utils xdotool imagemagick
  fonts-liberation2 sox libsox-fmt-pulse espeak-ng python3 dpkg-dev
  qt6-wayland weston at-spi2-core python3-pyatspi
  lintian appstream desktop-file-utils debhelper gdb
  mmdebstrap autopkgtest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
# Offline, setup goes on with the package lists it already has. A start of
# the program with everything installed asks for nothing.
if [ ${#missing[@]} -gt 0 ] || [ "$mode" = test ]; then
  "${sudo[@]}" apt-get update -qq || echo "setup.sh: the package lists could not be updated" >&2
fi
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The build compiles against the release's current headers, not whichever
# were installed once: a point release may stop bringing a header in by
# accident, and a build that passes only on older headers hides it. So the
# toolchain and every -dev package the build pulls in are brought to their
# newest version before the tests build; the rest of the system is left as
# it is.
[ "$mode" = test ] && mapfile -t current < <(apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances "${build[@]}" 2>/dev/null | grep -E '^[a-z0-9]' |
  grep -E -- '-dev$|-dev-tools$|^(gcc|g\+\+|cpp)(-[0-9]+)?$|^binutils|^(cmake|cmake-data|make|pkgconf|pkg-config|dpkg-dev)$' |
  sort -u)
upgrades=
[ "$mode" = test ] && upgrades=$(apt-get -s -o Debug::NoLocking=1 install --only-upgrade "${current[@]}" 2>/dev/null)
if grep -q '^Inst ' <<<"$upgrades"; then
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --only-upgrade --no-install-recommends "${current[@]}"
fi

# Each mode keeps a build folder of its own, so that switching between them
# rebuilds nothing that is current: the program alone in build-run/, and
# everything with the thread rules' assertions on in build/ (the tests,
# the benchmarks).
case $mode in
  run)
    cmake -S "$here" -B "$here/build-run" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_THREAD_CHECKS=OFF -DZV_BUILD_TESTS=OFF >/dev/null
    cmake --build "$here/build-run" --target zvukolov -j"$(nproc)"
    exec "$here/scripts/start.sh" "$here/build-run"
    ;;
  test)
    cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZV_THREAD_CHECKS=ON >/dev/null
    cmake --build "$here/build" -j"$(nproc)"
    cd "$here/build" && exec ctest --output-on-failure -j2
    ;;
esac

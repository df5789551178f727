#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds a commit (program, tests, benchmarks) in a clean, current Debian 12
# chroot, so that a name that only compiles because an older header happened
# to bring it in shows up here rather than on a user's machine.
#   scripts/clean-build.sh CHROOT_DIR [COMMIT]     (default COMMIT: HEAD)
# Needs root and mmdebstrap. The chroot is made on the first run, with
# bookworm-updates and bookworm-security, and brought up to date on later
# runs; keep it outside the source tree.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 CHROOT_DIR [COMMIT]" >&2; exit 2; }
root=$(realpath -m "$1")
commit=${2:-HEAD}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mirror=${ZV_DEBIAN_MIRROR:-http://deb.debian.org}

# Build-Depends of the package, and what the tests and benchmarks need to build.
mapfile -t packages < <(sed -n '/^Build-Depends:/,/^[A-Z][A-Za-z-]*:/{/^Build-Depends:/{s/^Build-Depends://;p;d};/^[A-Z]/d;p}' \
  "$repo/debian/control" | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/^[[:space:]]*//; s/[[:space:]]*$//' | grep -v '^$')
packages+=(build-essential libgl-dev libsndfile1-dev googletest libgtest-dev libbenchmark-dev)
packages=("${packages[@]/debhelper-compat/debhelper}")

rev=$(git -C "$repo" rev-parse --short "$commit")
if [ ! -x "$root/usr/bin/apt-get" ]; then
  mmdebstrap --variant=apt --components=main --include="$(IFS=,; echo "${packages[*]}")" bookworm "$root" \
    "deb $mirror/debian bookworm main" \
    "deb $mirror/debian bookworm-updates main" \
    "deb $mirror/debian-security bookworm-security main"
fi

mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
in_root apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
in_root env DEBIAN_FRONTEND=noninteractive apt-get dist-upgrade -y -qq >/dev/null
echo "libc6-dev $(in_root dpkg-query -W -f='${Version}' libc6-dev), $(in_root g++ --version | head -n1)"

src=/src/zvukolov-$rev
rm -rf "$root$src"
mkdir -p "$root$src"
git -C "$repo" archive "$commit" | tar -x -C "$root$src"
in_root sh -c "cmake -S $src -B $src/build -DZV_THREAD_CHECKS=ON >/dev/null && cmake --build $src/build -j$(nproc) -- -k" \
  > "$root$src.log" 2>&1 || {
  grep -E 'error:|Error [0-9]' "$root$src.log" | head -n 20 >&2
  echo "$rev: build FAILED in the clean Debian 12 chroot (log: $root$src.log)" >&2
  exit 1
}
echo "$rev: program, tests and benchmarks build in the clean Debian 12 chroot"

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The package's own tests (debian/tests) the way Debian's CI runs them: on a
# clean bookworm testbed that has only what debian/tests/control's Depends
# pull in (no Recommends), the package built from this tree installed in it,
# through autopkgtest. What the build machine happens to have (a second
# font, a configured desktop) cannot hide a fault there.
#   testbed_check.sh SOURCE_DIR
# The base system is made once with mmdebstrap and kept, with the packages
# apt fetched, outside the checkout in ZV_TESTBED_CACHE (default
# /var/tmp/zvukolov-testbed, "-USER" added for a user other than root); it
# is made again after a week. ZV_TESTBED_MIRROR, ZV_TESTBED_SECURITY_MIRROR:
# the Debian mirrors (default deb.debian.org's).
# Exit status 77 (skipped) only when this machine cannot make a testbed at
# all: no user or mount namespaces, or no mirror and nothing cached.
set -uo pipefail
# shellcheck source=../support/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"
src=$(realpath "${1:?usage: testbed_check.sh SOURCE_DIR}")
default_cache=/var/tmp/zvukolov-testbed
[ "$(id -u)" = 0 ] || default_cache=$default_cache-$(id -un)
cache=${ZV_TESTBED_CACHE:-$default_cache}
mirror=${ZV_TESTBED_MIRROR:-http://deb.debian.org/debian}
security=${ZV_TESTBED_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
arch=$(dpkg --print-architecture)
tarball=$cache/bookworm-$arch.tar

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

for tool in mmdebstrap:mmdebstrap autopkgtest:autopkgtest dpkg-buildpackage:dpkg-dev unshare:util-linux; do
  command -v "${tool%%:*}" >/dev/null || fail "${tool%%:*} is missing: install ${tool#*:} (./setup.sh does)"
done
# As root the testbed is a chroot in mount and pid namespaces of its own;
# as a user, autopkgtest's unshare backend, which needs subordinate ids.
if [ "$(id -u)" = 0 ]; then
  unshare --mount --pid --fork true 2>/dev/null || skip "this machine cannot make mount and pid namespaces"
else
  unshare --map-auto --map-root-user --mount --pid --fork true 2>/dev/null ||
    skip "this machine cannot make user namespaces for $(id -un) (no range in /etc/subuid, or none allowed)"
fi

work=$(mktemp -d /tmp/zv-testbed-XXXXXX)
kept=
# Only what is on the run's own file system: nothing of the host's, were a
# mount of the testbed's still there.
finish() {
  if [ -n "$kept" ]; then
    rm -rf --one-file-system "$work/build" "$work/testbed" "$work/tests-source"
    echo "evidence kept in $work"
  else
    rm -rf --one-file-system "$work"
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM HUP
# Tools that write into HOME (debhelper, apt's keyring, lintian) get one of
# the run's own.
mkdir -p "$work/home"
export HOME=$work/home XDG_CACHE_HOME=$work/home/.cache XDG_CONFIG_HOME=$work/home/.config

# --- the base system, made once -----------------------------------------------
mkdir -p "$cache/archives/partial" || fail "cannot make $cache"
fresh=$cache/bookworm-$arch.new.$$.tar  # mmdebstrap tells the format by the name's end
# Another run making it meanwhile: wait for it rather than make a second.
exec 9>"$cache/lock"
flock -w 900 9 || fail "$cache/lock held for 15 minutes"
if [ -z "$(find "$tarball" -mtime -7 2>/dev/null)" ]; then
  if timeout 600 mmdebstrap --variant=apt --mode=auto bookworm "$fresh" \
       "deb $mirror bookworm main" "deb $mirror bookworm-updates main" "deb $security bookworm-security main" >"$work/mmdebstrap.log" 2>&1; then
    mv -f "$fresh" "$tarball"
    echo "ok: made the base system $tarball"
  else
    rm -f "$fresh"
    tail -n 20 "$work/mmdebstrap.log" | sed 's/^/  /'
    host=$(sed -E 's|^[a-z]+://([^/:]+).*|\1|' <<<"$mirror")
    if [ -s "$tarball" ]; then
      echo "note: could not renew $tarball; using the one there"
    elif ! timeout 20 bash -c ": >/dev/tcp/$host/80" 2>/dev/null; then
      skip "no Debian mirror at $mirror and no base system cached in $cache"
    else
      fail "mmdebstrap could not make a bookworm base system (log above)"
    fi
  fi
fi
exec 9>&-

# --- the package, built from the files git knows ------------------------------
zv_copy_source "$src" "$work/build/zvukolov"
cp -a "$work/build/zvukolov" "$work/tests-source"
if ! (cd "$work/build/zvukolov" && DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" timeout 900 dpkg-buildpackage -us -uc -b) \
     >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log" | sed 's/^/  /'
  kept=1
  fail "dpkg-buildpackage -us -uc -b"
fi
deb=$(find "$work/build" -maxdepth 1 -name "zvukolov_*_$arch.deb" | head -n1)
[ -n "$deb" ] || fail "dpkg-buildpackage made no .deb"
echo "ok: built $(basename "$deb")"

# --- the package's tests on the clean testbed ----------------------------------
# The testbed brought up to date first, as Debian CI keeps its testbeds;
# apt's downloads are kept between runs, the unpacked testbed is not.
options=(--apt-upgrade --output-dir "$work/out" --timeout-test 900 --timeout-install 600 "$deb" "$work/tests-source/" --)
if [ "$(id -u)" = 0 ]; then
  # Everything mounted here is the namespace's own and goes with it.
  root=$work/testbed
  mkdir -p "$root"
  tar -C "$root" --exclude=./dev -xf "$tarball" || fail "cannot unpack $tarball"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null
  # shellcheck disable=SC2016  # expanded by the inner shell
  timeout --kill-after=30 1500 unshare --mount --pid --fork --kill-child -- bash -c '
    set -e
    root=$1 archives=$2; shift 2
    mount --make-rprivate /
    mkdir -p "$root/dev" "$root/proc" "$root/sys" "$root/var/cache/apt/archives"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
    mount -t proc proc "$root/proc"
    mount --rbind -o ro /sys "$root/sys"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    autopkgtest "$@" chroot "$root"
  ' testbed "$root" "$cache/archives" "${options[@]}" >"$work/autopkgtest.log" 2>&1
else
  timeout --kill-after=30 1500 autopkgtest "${options[@]}" \
    unshare --release bookworm --arch "$arch" --tarball "$tarball" --prefix "$work/testbed-" \
    --bind "$cache/archives" /var/cache/apt/archives >"$work/autopkgtest.log" 2>&1
fi
status=$?
# What failed, and on which server, as the tests told it.
grep -E '^(=== |FAIL: |failed:)' "$work/out/whole-program-stdout" 2>/dev/null | sed 's/^/  /'
if [ "$status" = 0 ]; then
  echo "ok: debian/tests pass on a clean bookworm testbed ($(grep -c '^ok: ' "$work/out/whole-program-stdout") checks)"
  exit 0
fi
kept=1
tail -n 25 "$work/autopkgtest.log" | sed 's/^/  /'
case $status in
  124) fail "autopkgtest still running after 25 minutes" ;;
  12|14|16|20) fail "autopkgtest could not set the testbed up (status $status)" ;;
  *) fail "debian/tests failed on a clean bookworm testbed (autopkgtest status $status)" ;;
esac

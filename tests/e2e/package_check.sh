#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What a distribution checks before it takes the program: the Debian
# package built with CPack passes lintian without an error or a warning and
# with every hardening feature; its AppStream metadata and desktop entry
# validate; and the command line answers without a display.
#   package_check.sh BUILD_DIR PROGRAM VERSION
set -uo pipefail
build=$(realpath "${1:?usage: package_check.sh BUILD_DIR PROGRAM VERSION}")
prog=$(realpath "${2:?usage: package_check.sh BUILD_DIR PROGRAM VERSION}")
version=${3:?usage: package_check.sh BUILD_DIR PROGRAM VERSION}

work=$(mktemp -d /tmp/zv-package-XXXXXX)
failures=0
trap 'if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "evidence kept in $work"; fi' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# --- the command line without a display ------------------------------------
# run NAME ARGS...: runs the program with no display at all; sets rc, out, err.
run() {
  local name=$1; shift
  mkdir -p "$work/xdg-$name"
  chmod 700 "$work/xdg-$name"
  (ulimit -c 0; cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$work/xdg-$name" \
     "$@" >"$work/$name.out" 2>"$work/$name.err")
  rc=$?
  out=$(cat "$work/$name.out")
  err=$(cat "$work/$name.err")
}

run version "$prog" --version
[ "$rc" = 0 ] && [ "$out" = "zvukolov $version" ] && pass "--version: \"$out\", status 0" ||
  fail "--version: status $rc, printed \"$out\" $err"
run help "$prog" --help
if [ "$rc" = 0 ] && grep -q -- "--help" <<<"$out" && grep -q -- "--version" <<<"$out"; then
  pass "--help lists --help and --version, status 0"
else
  fail "--help: status $rc, printed \"$out\" $err"
fi
# No display at all, and one that is not there (the Wayland case is in
# wayland_check.sh).
for c in "none:" "x11:DISPLAY=:3333"; do
  name=${c%%:*}
  # shellcheck disable=SC2086  # the assignments are words of their own
  run "display-$name" env ${c#*:} "$prog"
  lines=$(grep -c . <<<"$err")
  if [ "$rc" = 1 ] && [ -z "$out" ] && [ "$lines" = 1 ]; then
    pass "no display ($name): one line \"$err\", status 1"
  else
    fail "no display ($name): status $rc (134 is an abort), $lines lines on stderr: $err"
  fi
done

# --- the package ------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1; then
  fail "cpack could not build the package"; sed 's/^/  /' "$work/cpack.log"; exit 1
fi
deb=$(find "$work/deb" -maxdepth 1 -name '*.deb' | head -n1)
[ -n "$deb" ] || { fail "cpack made no .deb"; exit 1; }

# Errors and warnings, and the hardening tags that lintian gives as notes.
lintian -I --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>"$work/lintian.err"
if bad=$(grep -E '^(E|W): |^I: [^ ]+ [^ ]+: hardening-' "$work/lintian.log"); then
  fail "lintian:"$'\n'"$(sed 's/^/  /' <<<"$bad")"
elif grep -q '^[EW]: ' "$work/lintian.err"; then
  fail "lintian did not run: $(cat "$work/lintian.err")"
else
  pass "lintian: no error, no warning, no hardening note"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin/zvukolov
relro=$(readelf -lW "$bin" | grep -c GNU_RELRO)
now=$(readelf -dW "$bin" | grep -cE 'BIND_NOW|FLAGS_1.*NOW')
protector=$(readelf --dyn-syms -W "$bin" | grep -c '__stack_chk_fail')
fortified=$(readelf --dyn-syms -W "$bin" | grep -cE '__[a-z_]+_chk@')
if [ "$relro" -gt 0 ] && [ "$now" -gt 0 ] && [ "$protector" -gt 0 ] && [ "$fortified" -gt 0 ]; then
  pass "the binary: RELRO, bind-now, stack protector, fortified functions"
else
  fail "hardening: RELRO $relro, bind-now $now, stack protector $protector, fortified functions $fortified"
fi

recommends=$(dpkg-deb -f "$deb" Recommends)
grep -q 'qt6-wayland' <<<"$recommends" && pass "recommends qt6-wayland" ||
  fail "Recommends is \"$recommends\""

metainfo=$(find "$root/usr/share/metainfo" -name '*.metainfo.xml' 2>/dev/null | head -n1)
if [ -z "$metainfo" ]; then
  fail "no AppStream metadata in the package"
elif out=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
  pass "appstreamcli validate: $(basename "$metainfo")"
else
  fail "appstreamcli validate:"$'\n'"$out"
fi
desktop=$root/usr/share/applications/zvukolov.desktop
if out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ]; then
  pass "desktop-file-validate: zvukolov.desktop"
else
  fail "desktop-file-validate:"$'\n'"$out"
fi

echo "$failures failure(s)"
[ "$failures" -eq 0 ]

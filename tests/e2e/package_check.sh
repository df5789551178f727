#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What a distribution checks before it takes the program: the command line
# answers without a display; the Debian package, built from debian/ with
# dpkg-buildpackage as the README says, passes lintian without an error or a
# warning and with every hardening feature, comes out bit-identical from a
# second build elsewhere, names one contact and one home page everywhere,
# and carries AppStream metadata and a desktop entry that validate.
#   package_check.sh SOURCE_DIR PROGRAM VERSION DOMAIN
set -uo pipefail
usage="usage: package_check.sh SOURCE_DIR PROGRAM VERSION DOMAIN"
src=$(realpath "${1:?$usage}")
prog=$(realpath "${2:?$usage}")
version=${3:?$usage}
domain=${4:?$usage}
# shellcheck source=../support/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"

zv_check_begin package
# Builds, lintian and the program keep to a home of the run's own.
zv_private_home "$work/run" || fatal "no private home in $work/run"

# --- the command line without a display ------------------------------------
# run NAME ARGS...: runs the program with no display at all, for 30 s at
# most (124: still running); sets rc, out, err.
run() {
  local name=$1; shift
  mkdir -p "$work/xdg-$name"
  chmod 700 "$work/xdg-$name"
  (ulimit -c 0; cd "$work" && exec timeout 30 env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$work/xdg-$name" \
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
# An option of no one's: one line and status 2, before any display is
# looked for; also beside a known one.
for args in "--bogus" "--help --bogus" "-platform offscreen --bogus" "--version=2"; do
  # shellcheck disable=SC2086  # the options are words of their own
  run bogus "$prog" $args
  lines=$(grep -c . <<<"$err")
  if [ "$rc" = 2 ] && [ -z "$out" ] && [ "$lines" = 1 ] && grep -q -- "${args##* }" <<<"$err"; then
    pass "zvukolov $args: one line \"$err\", status 2"
  else
    fail "zvukolov $args: status $rc, $lines lines on stderr: $err; stdout: $out"
  fi
done
# No display at all, and one that is not there (the Wayland case is in
# wayland_check.sh); Qt's own single-dash options pass on to Qt, which then
# finds no display either.
for c in "none:" "x11:DISPLAY=:3333" "qt-option:-style fusion" "qt-option2:-reverse"; do
  name=${c%%:*}
  args=${c#*:}
  if [ "${args#-}" != "$args" ]; then
    # shellcheck disable=SC2086  # the options are words of their own
    run "display-$name" "$prog" $args
  else
    # shellcheck disable=SC2086  # the assignments are words of their own
    run "display-$name" env $args "$prog"
  fi
  lines=$(grep -c . <<<"$err")
  if [ "$rc" = 1 ] && [ -z "$out" ] && [ "$lines" = 1 ] && grep -q display <<<"$err"; then
    pass "no display ($name): one line \"$err\", status 1"
  else
    fail "no display ($name): status $rc (134 is an abort), $lines lines on stderr: $err"
  fi
done

# --- the package, built twice ------------------------------------------------
# Each build from a copy of the source tree (the files git knows, or all
# but build folders), in folders of different names.
copy_source() { zv_copy_source "$src" "$1"; }
# Every copy is taken before either build starts: the same source.
copy_source "$work/first/zvukolov"
mkdir -p "$work/second" "$work/source"
cp -a "$work/first/zvukolov" "$work/second/zvukolov"
cp -a "$work/first/zvukolov" "$work/source/zvukolov"
built=()
for round in first second; do
  dir=$work/$round/zvukolov
  if (cd "$dir" && DEB_BUILD_OPTIONS=parallel=2 dpkg-buildpackage -us -uc -b) >"$work/$round.log" 2>&1; then
    built+=("$round")
  else
    fail "dpkg-buildpackage -us -uc -b ($round build):"$'\n'"$(tail -n 30 "$work/$round.log" | sed 's/^/  /')"
  fi
done
[ ${#built[@]} -gt 0 ] || exit 1
out=$work/${built[0]}
changes=$(find "$out" -maxdepth 1 -name '*.changes' | head -n1)
deb=$(find "$out" -maxdepth 1 -name "zvukolov_*.deb" | head -n1)
[ -n "$changes" ] && [ -n "$deb" ] || { fail "dpkg-buildpackage made no .changes or no .deb in $out"; exit 1; }

if [ ${#built[@]} = 2 ]; then
  differ=()
  for f in "$work"/first/*.deb; do
    cmp -s "$f" "$work/second/$(basename "$f")" || differ+=("$(basename "$f")")
  done
  if [ ${#differ[@]} = 0 ]; then
    pass "two builds in different folders made the same bytes: $(cd "$work/first" && echo *.deb)"
  else
    fail "the two builds differ in ${differ[*]}"
  fi
  # The date comes from debian/changelog, not from the clock.
  stamp=$(date -u -d "$(dpkg-parsechangelog -l "$work/first/zvukolov/debian/changelog" -S Date)" +%s)
  newest=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - --full-time --utc | awk '{ print $4 " " $5 }' | sort -u)
  if [ "$(date -u -d "@$stamp" '+%Y-%m-%d %H:%M:%S')" = "$newest" ]; then
    pass "every file of the package is dated $newest, the date of debian/changelog"
  else
    fail "file dates in the package: $(tr '\n' ' ' <<<"$newest"); debian/changelog says $(date -u -d "@$stamp")"
  fi
fi

# Only the Build-Depends: the package's build looks for no test library.
cache=$(find "$out/zvukolov" -maxdepth 2 -name CMakeCache.txt | head -n1)
if [ -z "$cache" ]; then
  fail "no CMakeCache.txt from the package's build"
elif found=$(grep -E '^(GTest_DIR|benchmark_DIR|Qt6Test_DIR):PATH=/|^SNDFILE_FOUND:INTERNAL=1' "$cache"); then
  fail "the package's build looked for test libraries:"$'\n'"$found"
else
  pass "the package's build needs no test library (GoogleTest, Google Benchmark, Qt Test, libsndfile)"
fi

# The source package as debian/README.source says: its command makes the
# upstream tarball from the committed tree (here a repository of the third
# copy, committed as it stands), then dpkg-buildpackage -S.
recipe=$(sed -n 's/^    \$ //p' "$work/source/zvukolov/debian/README.source" 2>/dev/null)
orig=$work/source/zvukolov_$version.orig.tar.xz
if [ -z "$recipe" ]; then
  fail "debian/README.source gives no command (a line \"    \$ ...\") that makes the upstream tarball"
elif ! (cd "$work/source/zvukolov" && git init -q && git add -A && when=$(dpkg-parsechangelog -S Date) &&
        GIT_AUTHOR_DATE=$when GIT_COMMITTER_DATE=$when git -c user.name=check -c user.email=check@invalid \
          commit -q -m tree && bash -euo pipefail -c "$recipe") >"$work/orig.log" 2>&1; then
  fail "the command of debian/README.source failed:"$'\n'"$(sed 's/^/  /' "$work/orig.log")"
elif ! entries=$(tar -tJf "$orig" 2>&1) || grep -q "^zvukolov-$version/debian/" <<<"$entries" ||
     ! grep -qx "zvukolov-$version/CMakeLists.txt" <<<"$entries"; then
  fail "debian/README.source's command made no $(basename "$orig") of the tree without debian/: $(head -n 3 <<<"$entries" | tr '\n' ' ')"
else
  pass "debian/README.source's command makes $(basename "$orig") ($(grep -c . <<<"$entries") entries, no debian/)"
fi
if [ ! -s "$orig" ]; then
  fail "no $(basename "$orig"): dpkg-buildpackage -S cannot make a 3.0 (quilt) source package without it"
elif (cd "$work/source/zvukolov" && rm -rf .git && dpkg-buildpackage -us -uc -S -d) >"$work/source.log" 2>&1; then
  dsc=$(find "$work/source" -maxdepth 1 -name '*.dsc' | head -n1)
  pass "dpkg-buildpackage -us -uc -S: $(basename "$dsc")"
  lintian --tag-display-limit 0 "$dsc" >"$work/lintian-source.log" 2>&1
  if bad=$(grep -E '^(E|W): ' "$work/lintian-source.log"); then
    fail "lintian $(basename "$dsc"):"$'\n'"$(sed 's/^/  /' <<<"$bad")"
  else
    pass "lintian $(basename "$dsc"): no error, no warning"
  fi
else
  fail "dpkg-buildpackage -us -uc -S:"$'\n'"$(tail -n 20 "$work/source.log" 2>/dev/null | sed 's/^/  /')"
fi

# Errors and warnings, and the hardening tags that lintian gives as notes.
lintian -I --tag-display-limit 0 "$changes" >"$work/lintian.log" 2>"$work/lintian.err"
if bad=$(grep -E '^(E|W): |^I: [^ ]+ [^ ]+: hardening-' "$work/lintian.log"); then
  fail "lintian $(basename "$changes"):"$'\n'"$(sed 's/^/  /' <<<"$bad")"
elif grep -q '^[EW]: ' "$work/lintian.err"; then
  fail "lintian did not run: $(cat "$work/lintian.err")"
else
  pass "lintian $(basename "$changes"): no error, no warning, no hardening note"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$version-1" ] && pass "package version $(field Version)" ||
  fail "package version $(field Version), the program's is $version"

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

# One package name a line: the first of each group of alternatives.
depends=$(field Depends | tr ',' '\n' | awk '{ print $1 }')
for p in fonts-liberation2 qt6-translations-l10n; do
  grep -qxF "$p" <<<"$depends" && pass "depends on $p" || fail "does not depend on $p; Depends: $(field Depends)"
done
grep -q 'qt6-wayland' <<<"$(field Recommends)" && pass "recommends qt6-wayland" ||
  fail "Recommends is \"$(field Recommends)\""

metainfo=$(find "$root/usr/share/metainfo" -name '*.metainfo.xml' 2>/dev/null | head -n1)
if [ -z "$metainfo" ]; then
  fail "no AppStream metadata in the package"
elif result=$(appstreamcli validate --pedantic --no-net --explain "$metainfo" 2>&1); then
  pass "appstreamcli validate --pedantic: $(basename "$metainfo")"
else
  fail "appstreamcli validate --pedantic:"$'\n'"$result"
fi
# What a software centre shows beside the name: a screenshot, the input the
# program is driven with, what the release brought.
if [ -n "$metainfo" ]; then
  for c in "a screenshot:<screenshot type=\"default\">" "a screenshot's image:<image type=\"source\"[^>]*>https://$domain/" \
           "keyboard control:<control>keyboard</control>" "pointing control:<control>pointing</control>" \
           "the release's description:<release version=\"$version\"[^>]*>[[:space:]]*<description>"; do
    if tr '\n' ' ' <"$metainfo" | grep -qE "${c#*:}"; then pass "AppStream: ${c%%:*}"; else fail "AppStream: ${c%%:*} is missing"; fi
  done
fi
desktop=$root/usr/share/applications/zvukolov.desktop
if result=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$result" ]; then
  pass "desktop-file-validate: zvukolov.desktop"
else
  fail "desktop-file-validate:"$'\n'"$result"
fi
# A Russian menu search finds the program; the desktop shows it starting.
grep -qE '^Keywords\[ru\]=(.*;)?микрофон;' "$desktop" && pass "Russian keywords name the microphone" ||
  fail "no Keywords[ru] with микрофон: $(grep '^Keywords' "$desktop" | tr '\n' ' ')"
grep -qx 'StartupNotify=true' "$desktop" && pass "StartupNotify=true" || fail "no StartupNotify=true"

# --- one contact and one home page: the author link's --------------------------
copyright=$root/usr/share/doc/zvukolov/copyright
maintainer=$(field Maintainer)
homepage=$(field Homepage)
contact=$(sed -n 's/^Upstream-Contact: //p' "$copyright")
source_url=$(sed -n 's/^Source: //p' "$copyright")
update_contact=$(sed -n 's:.*<update_contact>\(.*\)</update_contact>.*:\1:p' "$metainfo")
appstream_home=$(sed -n 's:.*<url type="homepage">\(.*\)</url>.*:\1:p' "$metainfo")
address=$(sed -n 's/.*<\(.*\)>.*/\1/p' <<<"$maintainer")
if [ "$homepage" = "https://$domain/" ] && [ "$source_url" = "$homepage" ] && [ "$appstream_home" = "$homepage" ]; then
  pass "Homepage $homepage: the author link's, also in copyright and AppStream"
else
  fail "home pages: link https://$domain/, control \"$homepage\", copyright \"$source_url\", AppStream \"$appstream_home\""
fi
if [ "${address#*@}" = "$domain" ] && [ "$contact" = "$maintainer" ] && [ "$update_contact" = "$address" ]; then
  pass "Maintainer $maintainer: at the author link's domain, also in copyright and AppStream"
else
  fail "contacts: control \"$maintainer\", copyright \"$contact\", AppStream \"$update_contact\" (domain $domain)"
fi

zv_check_end

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` puts in place, installed into a folder of its own
# (DESTDIR): the icon as a PNG at every usual hicolor size, each of its own
# size, beside the SVG; the manual page in English and in Russian, each with
# the version the program prints, and with sections BUGS and AUTHOR.
#   install_check.sh BUILD-FOLDER
set -uo pipefail
build=$(realpath "${1:?usage: install_check.sh BUILD-FOLDER}")
# shellcheck source=../support/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"
zv_check_begin install

if ! DESTDIR=$work/root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1; then
  fail "cmake --install: $(tail -5 "$work/install.log")"
  exit 1
fi
root=$work/root/usr

# --- the icon -------------------------------------------------------------------
# png_size FILE: "WIDTHxHEIGHT" from the PNG's header, or nothing.
png_size() {
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read(24)
if data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR":
    print("%dx%d" % struct.unpack(">II", data[16:24]))
PY
}
for n in 16 22 24 32 48 64 128 256; do
  icon=$root/share/icons/hicolor/${n}x${n}/apps/zvukolov.png
  if [ ! -f "$icon" ]; then
    fail "no ${n}x${n} icon"
  elif [ "$(png_size "$icon")" != "${n}x${n}" ]; then
    fail "the ${n}x${n} icon is a picture of $(png_size "$icon" || true) pixels"
  else
    pass "${n}x${n} PNG icon"
  fi
done
[ -f "$root/share/icons/hicolor/scalable/apps/zvukolov.svg" ] && pass "scalable SVG icon" || fail "no SVG icon"

# --- the manual pages -------------------------------------------------------------
version=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/bin/zvukolov" --version)
[ -n "$version" ] || fail "--version printed nothing"
# page | its sections BUGS and AUTHOR, as the page names them
pages=(
  "man/man1/zvukolov.1.gz|BUGS|AUTHOR|NAME"
  "man/ru/man1/zvukolov.1.gz|ОШИБКИ|АВТОРЫ|ИМЯ"
)
for p in "${pages[@]}"; do
  IFS='|' read -r page bugs author name <<<"$p"
  file=$root/share/$page
  if [ ! -f "$file" ]; then
    fail "no $page"
    continue
  fi
  header=$(zcat "$file" | grep -m1 '^\.TH ')
  # .TH NAME SECTION DATE SOURCE MANUAL: the source is "zvukolov VERSION".
  source=$(/usr/bin/python3 -c 'import shlex, sys; print(shlex.split(sys.argv[1])[4])' "$header" 2>/dev/null)
  [ "$source" = "$version" ] && pass "$page: header \"$source\", as --version says" ||
    fail "$page: header \"$source\", --version \"$version\""
  for section in "$name" "$bugs" "$author"; do
    zcat "$file" | grep -q "^\.SH \"\?$section\"\?$" && pass "$page: section $section" ||
      fail "$page: no section $section"
  done
  # groff finds nothing wrong with it.
  warnings=$(zcat "$file" | LC_ALL=C.UTF-8 groff -K utf8 -ww -z -man -Tutf8 2>&1)
  [ -z "$warnings" ] && pass "$page: groff finds no fault" || fail "$page: groff: $warnings"
done
LC_ALL=C.UTF-8 zcat "$root/share/man/ru/man1/zvukolov.1.gz" | grep -q "микрофон" &&
  pass "the Russian page is in Russian" || fail "the Russian page holds no Russian text"

zv_check_end

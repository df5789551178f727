#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The program's own lines on a terminal: --help in Russian under a Russian
# locale and in English otherwise, and a start that Qt cannot give a window
# (no such platform plugin, a display or compositor that is not there) told
# in one line that says what Qt said, with status 1 and no abort.
#   command_line_check.sh PROGRAM
set -uo pipefail
prog=$(realpath "${1:?usage: command_line_check.sh PROGRAM}")
# shellcheck source=../support/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"
zv_check_begin cli
mkdir -p "$work/home" "$work/state" "$work/xdg"
chmod 700 "$work/xdg"

# run NAME VAR=VALUE... -- ARGS...: the program with no display and no
# locale of the caller's, in folders of its own, for 30 s at most (124:
# still running); sets rc, out, err.
run() {
  local name=$1; shift
  local vars=()
  while [ "$1" != "--" ]; do vars+=("$1"); shift; done
  shift
  (ulimit -c 0; cd "$work" && exec timeout 30 env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
     -u LC_ALL -u LC_MESSAGES -u LANG -u LANGUAGE HOME="$work/home" XDG_STATE_HOME="$work/state" \
     XDG_RUNTIME_DIR="$work/xdg" "${vars[@]}" "$prog" "$@" >"$work/$name.out" 2>"$work/$name.err")
  rc=$?
  out=$(cat "$work/$name.out")
  err=$(cat "$work/$name.err")
}

# --- the help's language ------------------------------------------------------
# locale variables : language expected
cases=(
  "LANG=ru_RU.UTF-8:ru"
  "LC_ALL=ru_RU.UTF-8:ru"
  "LC_MESSAGES=ru_RU.UTF-8:ru"
  "LANG=C.UTF-8 LC_MESSAGES=ru_RU.UTF-8:ru"
  "LANG=en_GB.UTF-8 LANGUAGE=ru:ru"
  ":en"
  "LANG=C.UTF-8:en"
  "LANG=en_US.UTF-8:en"
  "LANG=de_DE.UTF-8:en"
  "LANG=ru_RU.UTF-8 LC_ALL=C:en"
  "LANG=ru_RU.UTF-8 LC_MESSAGES=en_US.UTF-8:en"
  "LANG=ru_RU.UTF-8 LANGUAGE=en:en"
  "LANG=C LANGUAGE=ru:en"
)
for c in "${cases[@]}"; do
  vars=${c%:*}
  want=${c##*:}
  # shellcheck disable=SC2086  # the assignments are words of their own
  run help $vars -- --help
  if [ "$want" = ru ]; then
    words=("Использование:" "Параметры:" "Следит за микрофоном" "--help" "--version")
  else
    words=("Usage:" "Options:" "Watches the default microphone" "--help" "--version")
  fi
  missing=()
  for w in "${words[@]}"; do grep -qF -- "$w" <<<"$out" || missing+=("$w"); done
  # The other language shows nowhere in the program's own lines.
  if [ "$want" = ru ]; then grep -q "Watches\|Usage" <<<"$out" && missing+=("no English"); fi
  if [ "$want" = en ]; then LC_ALL=C.UTF-8 grep -qP "\\p{Cyrillic}" <<<"$out" && missing+=("no Russian"); fi
  if [ "$rc" = 0 ] && [ ${#missing[@]} -eq 0 ] && [ -z "$err" ]; then
    pass "--help with ${vars:-no locale}: $want"
  else
    fail "--help with ${vars:-no locale}: status $rc, wanted $want, missing ${missing[*]}: $out $err"
  fi
done

# --- a start that Qt cannot give a window -------------------------------------
# A copy of the program whose Qt finds no plugins at all, as where the
# package of a platform plugin is missing: qt.conf beside a program sets
# where its Qt looks for plugins.
mkdir -p "$work/bare/plugins"
cp "$prog" "$work/bare/zvukolov"
printf '[Paths]\nPlugins=%s\n' "$work/bare/plugins" >"$work/bare/qt.conf"
# what | variables | program | what Qt's reason says (a fixed string)
starts=(
  "no such platform plugin|QT_QPA_PLATFORM=bogus|$prog|Could not find the Qt platform plugin \"bogus\""
  "the plugin not installed|QT_QPA_PLATFORM=xcb DISPLAY=:0|$work/bare/zvukolov|Could not find the Qt platform plugin \"xcb\""
  "an X display that is not there|QT_QPA_PLATFORM=xcb DISPLAY=:3333|$prog|could not connect to display :3333"
  "no display at all|QT_QPA_PLATFORM=xcb|$prog|could not connect to display; neither DISPLAY nor WAYLAND_DISPLAY is set"
  "a Wayland compositor that is not there|QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=$work/xdg/none|$prog|wl_display"
)
for s in "${starts[@]}"; do
  IFS='|' read -r what vars program said <<<"$s"
  # shellcheck disable=SC2086  # the assignments are words of their own
  prog=$program run start $vars --
  lines=$(grep -c . <<<"$err")
  if [ "$rc" = 1 ] && [ -z "$out" ] && [ "$lines" = 1 ] && grep -qF -- "$said" <<<"$err" &&
    grep -q "^zvukolov: " <<<"$err" && ! grep -qi "reinstall" <<<"$err"; then
    pass "$what: \"$err\", status 1"
  else
    fail "$what: status $rc (134 is an abort), $lines lines on stderr, Qt's \"$said\" wanted: $err"
  fi
done
# A plugin that is not there is told with the ones that are.
run start QT_QPA_PLATFORM=bogus --
grep -q "Available platform plugins are: .*xcb" <<<"$err" && pass "with the plugin asked for missing, those there are are listed" ||
  fail "no list of the plugins there are: $err"

zv_check_end

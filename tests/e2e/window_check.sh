#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The whole program under Xvfb, driven with real X11 key presses and mouse
# clicks, against a private sound server whose microphone this script feeds:
# the window as a user sees it, the Tab order, and what typing into the
# recorder's fields does to the files in the program's folder.
#   window_check.sh PROGRAM
set -uo pipefail
prog=${1:?usage: window_check.sh PROGRAM}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/lib.sh
. "$here/../support/lib.sh"
shot() { python3 "$here/shot.py" "$@"; }

zv_check_begin e2e
rec=$work/folder
run=$work/run
mkdir -p "$rec"
zv_private_home "$run" || fatal "no private home in $run"
zv_start_xvfb "$run" || fatal "no virtual display"
# ZV_TEST_SERVER=pipewire|pulseaudio (default) picks the sound server.
zv_start_sound "$run/pulse" || fatal "no private sound server"

cd "$rec" || fatal "cannot enter $rec"
QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$run/xdg LANG=C.UTF-8 "$prog" >"$run/program.log" 2>&1 &
prog_pid=$!
zv_wait 60 zv_recording || fatal "the program never opened the microphone"
zv_start_feeder "$run/mic.control"
win=$(zv_find_window "$prog_pid" 60) || fatal "no visible window with звуколов in its caption"

# --- the window as it is shown -------------------------------------------
name=$(xdotool getwindowname "$win")
[ "$name" = "звуколов ver 1.0" ] && pass "caption \"$name\"" || fail "caption is \"$name\""

geometry=$(xwininfo -id "$win")
w=$(sed -n 's/^ *Width: //p' <<<"$geometry")
h=$(sed -n 's/^ *Height: //p' <<<"$geometry")
[ "$w x $h" = "321 x 237" ] && pass "client area 321 x 237" || fail "client area is $w x $h, not 321 x 237"

hints=$(xprop -id "$win" WM_NORMAL_HINTS)
if grep -q "minimum size: 321 by 237" <<<"$hints" && grep -q "maximum size: 321 by 237" <<<"$hints"; then
  pass "fixed size"
else
  fail "the window can be resized: $(tr '\n' ' ' <<<"$hints")"
fi

# Read whole first: the property holds every size, and a grep that stops at
# the first match would leave xprop writing into a closed pipe. (Qt's X11
# platform hands the window manager the sizes up to 128 px.)
icons=$(xprop -id "$win" _NET_WM_ICON)
for size in 32 128; do
  if grep -q "Icon ($size x $size)" <<<"$icons"; then
    pass "$size x $size window icon"
  else
    fail "the window has no $size x $size icon"
  fi
done

# The microphone is silent: once the first blocks have come back the gauge
# reads 0 %. Poll until the layout holds, then report what still differs.
# capture: a screenshot of the window; prints its file's name.
capture() {
  local f=$run/shot-${EPOCHREALTIME/./}.png
  import -window "$win" "$f" 2>/dev/null && echo "$f"
}
zv_wait 20 eval 'img=$(capture) && shot layout "$img"'
if img=$(capture) && faults=$(shot layout "$img"); then
  pass "gauge at 0 %, no text running into another control"
else
  fail "the window's picture ($img):"; sed 's/^/  /' <<<"$faults"
fi

# --- Tab order -----------------------------------------------------------
# Anchor the focus in SpinEdit1 with a click on its text, then follow each
# Tab by the control whose picture changes besides the one it left: focus
# redraws both.
order=(SpinEdit1 SpinEdit2 SpinEdit3 SpinEdit4 Button1 SpinEdit5 Button7 Label10 TrackBar1)
timeout 10 xdotool windowfocus --sync "$win" 2>/dev/null
unfocused=$(capture)
xdotool mousemove --window "$win" 282 30 click 1
prev=SpinEdit1
before=
zv_wait 10 eval 'before=$(capture) && shot changed "$unfocused" "$before" | grep -qx SpinEdit1' ||
  fail "a click on SpinEdit1's text did not show it focused"
tab_ok=1
for i in 1 2 3 4 5 6 7 8 9; do
  want=${order[$((i % 9))]}
  xdotool key Tab
  got=
  end=$((SECONDS + 10))
  while [ "$SECONDS" -lt "$end" ]; do
    after=$(capture) || continue
    got=$(shot changed "$before" "$after" | grep -vx "$prev" | tr '\n' ' ')
    [ -n "$got" ] && break
    sleep 0.1
  done
  got=${got% }
  if [ "$got" != "$want" ]; then
    fail "Tab from $prev: focus went to ${got:-no control that shows it}, expected $want"
    tab_ok=0
    break
  fi
  prev=$want
  before=$after
done
[ "$tab_ok" = 1 ] && pass "Tab cycle ${order[*]:1} ${order[0]}"

# --- the recorder's fields -------------------------------------------------
# From SpinEdit1: three Tabs to SpinEdit4, two more to SpinEdit5. The
# microphone at a steady 30 %: below the default threshold of 50, above the
# 0 typed here, so files appear only if the typing took; and 1-second
# segments, told from the default 10 by the length of the files.
# The numbered recordings (the recorder may keep a hidden file of its own).
wavs() { find "$rec" -maxdepth 1 -regextype posix-extended -regex '.*/[0-9]+\.wav' -printf '%f\n' | sort -n; }
type_into() { xdotool key ctrl+a type "$1"; }
if [ "$tab_ok" = 1 ]; then
  zv_mic level 30
  xdotool key Tab Tab Tab && type_into 0
  xdotool key Tab Tab && type_into 1
  if zv_wait 60 eval '[ "$(wavs | wc -l)" -ge 3 ]'; then
    pass "SpinEdit4 0 and SpinEdit5 1 with the microphone at 30 %: files $(wavs | tr '\n' ' ')"
    # name, bits, channels, rate, seconds
    formats=$(cd "$rec" && python3 -c '
import sys, wave
for n in sys.argv[1:]:
    with wave.open(n) as w:
        print(n, w.getsampwidth() * 8, w.getnchannels(), w.getframerate(),
              w.getnframes() / w.getframerate())' $(wavs) 2>&1)
    odd=$(awk '!($2 == 8 && $3 == 1 && $4 == 8000)' <<<"$formats")
    [ -z "$odd" ] && pass "each file is 8-bit mono 8000 Hz WAV" || fail "files in another format: $odd"
    # The first file may hold a segment begun before SpinEdit5 changed.
    long=$(awk 'NR > 1 && !($5 > 0.2 && $5 < 3) { printf "%s %s s  ", $1, $5 }' <<<"$formats")
    [ -z "$long" ] && pass "later files are 1-second segments" || fail "segments not of about 1 s: $long"
  else
    fail "fewer than 3 numbered WAV files in the program's folder within 60 s of SpinEdit4 0," \
      "SpinEdit5 1 with the microphone at 30 %: $(wavs | tr '\n' ' ')"
  fi

  # Back to SpinEdit4 (past Button1), threshold 100, and the microphone at
  # full scale: a level can equal 100 but never rise above it, while 0 or
  # the default 50 would go on saving. Saves decided before the last
  # keystroke may still land; after that the folder must stay as it is.
  xdotool key shift+Tab shift+Tab && type_into 100
  zv_mic loud
  sleep 3
  kept=$(wavs)
  sleep 6
  if [ "$(wavs)" = "$kept" ]; then
    pass "SpinEdit4 100 with a full-scale microphone: no new files over 6 s"
  else
    fail "files appeared with SpinEdit4 at 100: $(wavs | grep -vxF -f <(echo "$kept") | tr '\n' ' ')"
  fi
fi

# --- closing ---------------------------------------------------------------
if zv_stop "$prog_pid" 15; then
  pass "closed on SIGTERM"
else
  fail "still running 15 s after SIGTERM"
fi
prog_pid=

# --- Qt's own texts in Russian ------------------------------------------------
# SpinEdit1's context menu (Qt's, not the program's), opened with a right
# click in a fresh instance, whatever the locale: compared with a picture of
# the Russian menu. Fresh, so that the field has no undo history and the
# clipboard is empty: the items are enabled as in the picture. Its own
# folder, silent microphone: it saves nothing. To renew the picture, copy
# the menu-*.png this leaves in the evidence folder over menu_ru.png.
# The same picture where fontconfig sees only the Liberation fonts, as on a
# minimal system with the package's Depends: its "sans-serif" is then
# Liberation Mono, which Qt's own texts must not come out in.
check_context_menu() {
  local lang=$1 dir=$work/menu-$1 win menu img faults
  local -a fonts=()
  mkdir -p "$dir"
  if [ "${2:-}" = liberation-only ]; then
    mkdir -p "$work/fontconfig"
    printf '%s\n' '<?xml version="1.0"?>' '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">' \
      '<fontconfig>' '  <dir>/usr/share/fonts/truetype/liberation2</dir>' \
      "  <cachedir>$work/fontconfig/cache</cachedir>" \
      '  <include ignore_missing="yes">/etc/fonts/conf.d</include>' '</fontconfig>' >"$work/fontconfig/fonts.conf"
    fonts=(FONTCONFIG_FILE="$work/fontconfig/fonts.conf")
    lang=$lang-liberation-only
  fi
  zv_mic silence
  (cd "$dir" && exec env "${fonts[@]}" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$run/xdg LANG=${1} "$prog") \
    >"$run/menu-$lang.log" 2>&1 &
  prog_pid=$!
  # By its process, not its caption: where the locale is missing (ru_RU
  # here), X's legacy window name cannot carry Cyrillic.
  shown() { xdotool search --onlyvisible --pid "$prog_pid" 2>/dev/null; }
  if ! zv_wait 30 eval 'win=$(shown | head -n1) && [ -n "$win" ]'; then
    fail "LANG=$lang: no window to open the context menu in"
  else
    win=$(shown | head -n1)
    timeout 10 xdotool windowfocus --sync "$win" 2>/dev/null
    # The menu is a window of the program's own besides the main one. A
    # click that comes before the window takes input is lost: click again.
    popup() { shown | grep -vx "$win" | head -n1; }
    right_click() {
      xdotool mousemove --window "$win" 282 30 click 3
      zv_wait 2 eval 'menu=$(popup) && [ -n "$menu" ]'
    }
    if ! zv_wait 15 right_click; then
      fail "LANG=$lang: a right click on SpinEdit1 opened no menu"
    else
      menu=$(popup)
      xdotool mousemove 0 0  # no item under the pointer
      img=$run/menu-$lang.png
      # Poll until the picture matches, then report how far it is off.
      menu_matches() {
        import -window "$menu" "$img" 2>/dev/null || return 2
        faults=$(compare -metric AE -fuzz 10% "$here/menu_ru.png" "$img" null: 2>&1) && return 0
        return 1
      }
      zv_wait 10 menu_matches
      if menu_matches; then
        pass "LANG=$lang: SpinEdit1's context menu is the Russian one"
      else
        fail "LANG=$lang: SpinEdit1's context menu ($img, $(identify -format '%wx%h' "$img" 2>/dev/null)) is not" \
          "the Russian one ($(identify -format '%wx%h' "$here/menu_ru.png")): ${faults:-no picture} pixels differ"
      fi
    fi
  fi
  zv_stop "$prog_pid" 15 || fail "LANG=$lang: still running 15 s after SIGTERM"
  prog_pid=
}
check_context_menu C.UTF-8
check_context_menu ru_RU.UTF-8
check_context_menu C.UTF-8 liberation-only

# --- the desktop session ------------------------------------------------------
# A fresh instance under a session manager of our own (xsmp.py), recording
# a loud microphone after Return on the focused "старт" button. A checkpoint
# and a logout that is then cancelled leave it running and recording; the
# end of the session closes it as its close button would: it exits, and the
# segment in progress, loud enough, is kept.
check_session() {
  local dir=$work/session sm=$work/session-manager sm_pid win before rc folder
  mkdir -p "$dir" "$sm"
  python3 "$here/xsmp.py" "$sm" 2>"$run/xsmp.log" &
  sm_pid=$!
  ZV_PIDS+=("$sm_pid")
  if ! zv_wait 10 test -s "$sm/address"; then
    fail "the test's session manager did not start: $(tr '\n' ' ' <"$run/xsmp.log")"
    return
  fi
  zv_mic silence
  (cd "$dir" && exec env SESSION_MANAGER="$(cat "$sm/address")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$run/xdg \
    LANG=C.UTF-8 "$prog") >"$run/session.log" 2>&1 &
  prog_pid=$!
  sm_says() { grep -c -x "$1" "$sm/log" 2>/dev/null; }
  sm_do() {  # sm_do COMMAND LINE: sends COMMAND, waits for one more LINE in the log
    local line=$2 n
    n=$(sm_says "$line")
    echo "$1" >>"$sm/commands"
    zv_wait 10 eval '[ "$(sm_says "$line")" -gt "$n" ]'
  }
  alive() { ! zv_gone "$prog_pid" && zv_records "$prog_pid" "$dir"; }
  if ! zv_wait 30 grep -q '^registered ' "$sm/log"; then
    fail "the program did not join the session"
  elif ! zv_wait 30 eval 'win=$(xdotool search --onlyvisible --pid "$prog_pid" 2>/dev/null | head -n1) && [ -n "$win" ]'; then
    fail "the program in the session shows no window"
  else
    win=$(xdotool search --onlyvisible --pid "$prog_pid" 2>/dev/null | head -n1)
    # The Tab cycle starts at TrackBar1; Button1 is five Tabs on.
    timeout 10 xdotool windowfocus --sync "$win" 2>/dev/null
    xdotool key Tab Tab Tab Tab Tab Return
    if ! zv_wait 10 zv_records "$prog_pid" "$dir"; then
      fail "Return on the focused старт button did not start the recorder"
    else
      pass "Return on the focused старт button starts the recorder"
      zv_mic loud
      if sm_do checkpoint "save-done 1" && sm_do logout "save-done 1" && sm_do cancel "sent cancel" && alive; then
        pass "a checkpoint and a cancelled logout leave the program running and recording"
        # A restored session starts the program in the folder it recorded into.
        folder=$(cd "$dir" && pwd -P)
        if grep -qxF "property CurrentDirectory $folder" "$sm/log"; then
          pass "the session's CurrentDirectory is the recordings folder"
        else
          fail "CurrentDirectory is not $folder: $(grep '^property CurrentDirectory' "$sm/log" | sort -u | tr '\n' ' ')"
        fi
        # Clear of a segment's end: just after the first loud segment is
        # kept, with room for loud blocks to raise the new segment's level.
        zv_wait 25 eval '[ -n "$(wavs_in "$dir")" ]'
        sleep 1
        before=$(wavs_in "$dir" | wc -l)
        if ! sm_do logout "save-done 1" || ! sm_do die "sent die"; then
          fail "the program did not answer the final logout (log: $(tr '\n' ' ' <"$sm/log"))"
        elif zv_wait 15 zv_gone "$prog_pid"; then
          wait "$prog_pid"
          rc=$?
          [ "$rc" = 0 ] && pass "the session's end closed the program" ||
            fail "the program ended with status $rc at the session's end"
          if [ "$(wavs_in "$dir" | wc -l)" -gt "$before" ]; then
            pass "the loud segment in progress was kept at the session's end"
          else
            fail "the session's end lost the segment in progress: files $(wavs_in "$dir" | tr '\n' ' ')"
          fi
        else
          fail "still running 15 s after the session manager's die"
        fi
      else
        fail "a checkpoint or a cancelled logout ended the program or its recording (log: $(tr '\n' ' ' <"$sm/log"))"
      fi
    fi
  fi
  zv_stop "$prog_pid" 15
  prog_pid=
  zv_stop "$sm_pid" 5
  zv_mic silence
}
# The numbered recordings in a folder.
wavs_in() { find "$1" -maxdepth 1 -regextype posix-extended -regex '.*/[0-9]+\.wav' -printf '%f\n' | sort -n; }
check_session

zv_check_end

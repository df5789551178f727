#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The window as a screen reader reads it: the whole program under Xvfb with
# an accessibility bus of its own, read through AT-SPI (pyatspi) as Orca
# does: every control's role, name and value, the focus on a field told as
# its spin button, the gauge following the microphone and the slider
# following a volume set with pactl; the slider moved with the keyboard, the
# author link reached with Tab and opened with Enter, and activated as a
# link, the count of kept files read with its caption.
#   a11y_check.sh PROGRAM DOMAIN     (DOMAIN: the author link's caption)
set -uo pipefail
prog=$(realpath "${1:?usage: a11y_check.sh PROGRAM DOMAIN}")
domain=${2:?usage: a11y_check.sh PROGRAM DOMAIN}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/lib.sh
. "$here/../support/lib.sh"
# The system's python: pyatspi is a Debian package, not on other pythons' paths.
probe() { /usr/bin/python3 "$here/a11y_probe.py" "$prog_pid" "$@"; }

zv_check_begin a11y
run=$work/run
mkdir -p "$work/folder" "$run/bus" "$run/bin"
zv_private_home "$run" || fatal "no private home in $run"
zv_start_xvfb "$run" || fatal "no virtual display"
# ZV_TEST_SERVER=pipewire|pulseaudio (default) picks the sound server.
zv_start_sound "$run/pulse" || fatal "no private sound server"

# A session bus, and on it the launcher of the accessibility bus, as a
# desktop session has them.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus/session
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >"$run/dbus.log" 2>&1 &
ZV_PIDS+=("$!")
zv_wait 15 test -S "$run/bus/session" || fatal "no session bus"
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$run/atspi.log" 2>&1 &
launcher=$!
ZV_PIDS+=("$launcher")
zv_wait 15 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress ||
  fatal "no accessibility bus"
# The accessibility bus and its registry, which the launcher started, are
# ended before it.
mapfile -t bus_children < <(pgrep -P "$launcher")
ZV_PIDS+=("${bus_children[@]}")

# The desktop's handler for web addresses: records what it is asked to open.
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' "$run/opened" >"$run/bin/xdg-open"
chmod +x "$run/bin/xdg-open"

cd "$work/folder" || fatal "cannot enter $work/folder"
PATH=$run/bin:$PATH QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$run/xdg LANG=C.UTF-8 \
  env -u BROWSER -u DEFAULT_BROWSER "$prog" >"$run/program.log" 2>&1 &
prog_pid=$!
zv_wait 60 zv_recording || fatal "the program never opened the microphone"
zv_start_feeder "$run/mic.control"
win=$(zv_find_window "$prog_pid" 60) || fatal "no visible window"
# Without a window manager nothing gives the window the input focus.
timeout 10 xdotool windowfocus --sync "$win" 2>/dev/null

# --- what a screen reader finds ------------------------------------------
if out=$(probe tree "$domain" 2>&1); then
  pass "spin buttons, gauge, slider, buttons and labels named as shown; nothing hidden or unnamed"
else
  fail "the window as read over AT-SPI:"$'\n'"$out"
fi
# A field given the focus is heard as its spin button, not as the editor
# inside it.
for name in "Задержка *100 мс" "Порог микрофона %"; do
  if out=$(probe focus "$name" 10 2>&1); then
    pass "focus on the field \"$name\" is told as its spin button"
  else
    fail "focus on \"$name\":"$'\n'"$out"
  fi
done
zv_wait 20 eval '[ "$(zv_sink_volume)" = 100 ]' || fail "the speakers did not start at 100 %"
probe wait "Выход" 100 10 && pass "the slider reads 100 at full volume" || fail "the slider at full volume"

# --- the slider follows the volume ----------------------------------------
for v in 40 73 100; do
  timeout 5 pactl set-sink-volume speakers "$v%"
  probe wait "Выход" "$v" 15 && pass "volume set to $v % by pactl: the slider reads $v" ||
    fail "volume set to $v % by pactl"
done

# --- the slider moved with the keyboard --------------------------------------
# Real key presses on the focused slider: the arrows move the volume by 1 %,
# PageUp and PageDown by 10 %.
timeout 5 pactl set-sink-volume speakers 50%
probe wait "Выход" 50 15 || fail "the slider did not follow the volume to 50 %"
if probe focus "Выход" 10 >/dev/null 2>&1; then
  # key TIMES KEY PERCENT: presses KEY, waits for the speakers at PERCENT.
  key() {
    local times=$1 name=$2 want=$3 i
    for ((i = 0; i < times; i++)); do xdotool key "$name"; done
    if zv_wait 10 eval '[ "$(zv_sink_volume)" = "$want" ]'; then
      pass "$times × $name on the slider: the speakers at $want %"
    else
      fail "$times × $name on the slider: the speakers at $(zv_sink_volume) %, not $want %"
    fi
  }
  key 5 Up 55
  key 1 Prior 65
  key 2 Next 45
  key 1 Down 44
  # From the slider, the first of the window's Tab cycle, eight real Tab
  # presses reach the author link, and Enter opens it.
  for ((i = 0; i < 8; i++)); do xdotool key Tab; done
  if probe focused "$domain" link 10; then
    pass "eight Tab presses from the slider reach the author link, told as a link"
    xdotool key Return
    if zv_wait 10 test -s "$run/opened"; then
      pass "Enter on the focused link opens $(cat "$run/opened")"
    else
      fail "Enter on the focused link opened nothing"
    fi
    rm -f "$run/opened"
  else
    fail "Tab does not reach the author link"
  fi
else
  fail "the slider did not take the focus"
fi

# --- the author link and the count ---------------------------------------------
if probe activate "$domain" && zv_wait 10 test -s "$run/opened"; then
  opened=$(cat "$run/opened")
  [ "$opened" = "https://$domain/" ] && pass "the link activated through AT-SPI opens $opened" ||
    fail "the link activated through AT-SPI opened \"$opened\", not https://$domain/"
else
  fail "the author link could not be activated through AT-SPI"
fi
probe labelled "0" "Зафиксированно превышений" && pass "the count of kept files is labelled by its caption" ||
  fail "the count of kept files and its caption"

# --- the gauge follows the microphone --------------------------------------
# Below the microphone threshold (50 %): nothing lowers the volume meanwhile.
for level in 30 45 0; do
  if [ "$level" = 0 ]; then zv_mic silence; else zv_mic level "$level"; fi
  probe wait "Микрофон" "$level" 20 && pass "microphone at $level %: the gauge reads $level" ||
    fail "microphone at $level %"
done

zv_check_end

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The whole program as a Wayland client of a headless weston, against a
# private sound server: it shows its window through Qt's Wayland platform,
# meters the microphone, lowers the volume while it is loud and gives it
# back when it is quiet, and SIGTERM ends it with the volume given back.
# Started before its compositor is there, it says so and exits 1 instead
# of aborting.
#   wayland_check.sh PROGRAM
set -uo pipefail
prog=$(realpath "${1:?usage: wayland_check.sh PROGRAM}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/lib.sh
. "$here/../support/lib.sh"

zv_check_begin wayland
run=$work/run
mkdir -p "$work/folder"
# The program's output without the protocol lines WAYLAND_DEBUG adds.
zv_program_log() { grep -v '^\[' "$run/program.log"; }
zv_private_home "$run" || fatal "no private home in $run"
zv_start_weston "$run" || fatal "no Wayland compositor"

# No compositor on the socket (yet): one line, status 1, no abort.
(ulimit -c 0; cd "$work" && XDG_RUNTIME_DIR=$run/xdg WAYLAND_DISPLAY=$run/no-compositor exec "$prog") \
  >"$run/early.out" 2>"$run/early.err"
status=$?
lines=$(grep -c . "$run/early.err")
if [ "$status" = 1 ] && [ "$lines" = 1 ] && [ ! -s "$run/early.out" ]; then
  pass "no compositor: \"$(cat "$run/early.err")\", status 1"
else
  fail "no compositor: status $status (134 is an abort), $lines lines: $(head -c 300 "$run/early.err")"
fi
# ZV_TEST_SERVER=pipewire|pulseaudio (default) picks the sound server.
zv_start_sound "$run/pulse" || fatal "no private sound server"

# WAYLAND_DEBUG: the client's side of the protocol, to see the window made.
cd "$work/folder" || fatal "cannot enter $work/folder"
WAYLAND_DEBUG=client XDG_RUNTIME_DIR=$run/xdg LANG=C.UTF-8 "$prog" >"$run/program.log" 2>&1 &
prog_pid=$!
zv_wait 60 zv_recording || fatal "the program never opened the microphone"

# A top-level window with the caption, and a buffer attached to a surface.
shown() {
  grep -q 'xdg_toplevel@[0-9]*\.set_title("звуколов ver 1.0")' "$run/program.log" &&
    grep -q 'wl_surface@[0-9]*\.attach(wl_buffer@' "$run/program.log"
}
if zv_wait 30 shown; then
  pass "a Wayland top-level window captioned \"звуколов ver 1.0\" is drawn"
else
  fail "no Wayland window with the caption was drawn"
fi
grep -q 'xcb\|could not connect' "$run/program.log" && fail "the program tried X11: $(grep -m1 'xcb\|could not connect' "$run/program.log")"

zv_start_feeder "$run/mic.control"
zv_wait 20 eval '[ "$(zv_sink_volume)" = 100 ]' || fail "the speakers did not start at 100 %"
zv_mic loud
if zv_wait 20 eval '[ "$(zv_sink_volume)" = 20 ]'; then
  pass "a loud microphone lowers the volume to 20 %"
else
  fail "the loud microphone left the volume at $(zv_sink_volume) %"
fi
zv_mic silence
# The hold is 2 s (20 x 100 ms).
if zv_wait 20 eval '[ "$(zv_sink_volume)" = 100 ]'; then
  pass "a quiet microphone gives the volume back"
else
  fail "the quiet microphone left the volume at $(zv_sink_volume) %"
fi

zv_mic loud
zv_wait 20 eval '[ "$(zv_sink_volume)" -lt 100 ]' || fail "the second loud stretch did not lower the volume"
kill -TERM "$prog_pid"
if zv_wait 15 zv_gone "$prog_pid"; then
  wait "$prog_pid"
  status=$?
  prog_pid=
  [ "$status" = 0 ] && pass "SIGTERM ends the program with status 0" || fail "SIGTERM: exit status $status"
  volume=$(zv_sink_volume)
  [ "$volume" = 100 ] && pass "the volume is back at 100 % after SIGTERM" || fail "SIGTERM left the volume at $volume %"
else
  fail "the program did not end on SIGTERM"
fi

zv_check_end

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every way the program can be ended that still runs code leaves the
# speakers' volume as it was before a reduction: SIGTERM, SIGINT, SIGHUP,
# and the X server or the Wayland compositor going away under it, which also
# keeps the loud segment being recorded, as a close does. Each run: a loud microphone lowers the
# volume, the program is ended while it is lowered, pactl reads the volume.
#   exit_check.sh PROGRAM
set -uo pipefail
prog=$(realpath "${1:?usage: exit_check.sh PROGRAM}")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/lib.sh
. "$here/../support/lib.sh"

failures=0

# run_case NAME HOW: HOW is a signal name, "display" to kill the X server or
# "compositor" to kill the Wayland compositor the program runs on.
run_case() {
  local name=$1 how=$2 work run prog_pid volume display platform=xcb
  work=$(mktemp -d /tmp/zv-exit-XXXXXX)
  run=$work/run
  mkdir -p "$work/folder"
  zv_private_home "$run" || { fail "$name: no private home in $run"; return; }
  if [ "$how" = compositor ]; then
    if ! zv_start_weston "$run"; then fail "$name: no Wayland compositor"; zv_cleanup; return; fi
    display=$ZV_WESTON_PID
    platform=wayland
  else
    if ! zv_start_xvfb "$run"; then fail "$name: no virtual display"; zv_cleanup; return; fi
    display=${ZV_PIDS[-1]}
  fi
  zv_start_sound "$run/pulse" || { fail "$name: no sound server"; zv_cleanup; return; }
  (cd "$work/folder" && QT_QPA_PLATFORM=$platform XDG_RUNTIME_DIR=$run/xdg LANG=C.UTF-8 exec "$prog") \
    >"$run/program.log" 2>&1 &
  prog_pid=$!
  if ! zv_wait 60 zv_recording; then
    fail "$name: the program never opened the microphone"
    zv_stop "$prog_pid" 5 >/dev/null; zv_cleanup; return
  fi
  zv_start_feeder "$run/mic.control" loud
  if ! zv_wait 20 eval '[ "$(zv_sink_volume)" -lt 100 ]'; then
    fail "$name: the loud microphone never lowered the volume"
    zv_stop "$prog_pid" 5 >/dev/null; zv_cleanup; return
  fi
  # Ended while lowered, the microphone still loud.
  if [ "$how" = display ] || [ "$how" = compositor ]; then
    # ... and a loud segment being recorded, which the end keeps as a close
    # does (the first segment tick opens the recorder; loud blocks are in it).
    if ! zv_wait 30 zv_recorded "$prog_pid" "$work/folder" 4096; then
      fail "$name: the program never recorded"
      zv_stop "$prog_pid" 5 >/dev/null; zv_cleanup; return
    fi
    kill -KILL "$display"
  else
    kill -"$how" "$prog_pid"
  fi
  if zv_wait 10 zv_gone "$prog_pid"; then
    wait "$prog_pid" 2>/dev/null
    volume=$(zv_sink_volume)
    if [ "$volume" = 100 ]; then pass "$name: volume back at 100 %"; else fail "$name: volume left at $volume %"; fi
    if [ "$how" = display ] || [ "$how" = compositor ]; then
      local kept
      kept=$(find "$work/folder" -maxdepth 1 -name '*.wav' | wc -l)
      if [ "$kept" = 1 ]; then pass "$name: the loud segment kept"; else fail "$name: $kept files kept, not 1"; fi
    fi
  else
    fail "$name: the program did not end"
    kill -KILL "$prog_pid" 2>/dev/null
  fi
  zv_cleanup
  if [ "$failures" -eq 0 ]; then rm -rf "$work"; else sed 's/^/  program: /' "$run/program.log"; fi
}

trap 'zv_cleanup; exit 130' INT TERM HUP
for c in "SIGTERM TERM" "SIGINT INT" "SIGHUP HUP" "the display going away:display" \
         "the Wayland compositor going away:compositor"; do
  case $c in
    *:display) run_case "${c%:display}" display ;;
    *:compositor) run_case "${c%:compositor}" compositor ;;
    *) run_case "${c%% *}" "${c##* }" ;;
  esac
done
echo "$((5 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]

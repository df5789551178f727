# SPDX-License-Identifier: GPL-3.0-or-later
# The shell helpers of the whole-program checks, the benchmarks and the
# demo: a check's folder and its results, a private home, a virtual display
# or compositor, a private sound server whose microphone is fed from a
# control file, and bounded waits. Every process started here is recorded
# in ZV_PIDS so that zv_cleanup ends exactly those.
# shellcheck shell=bash

ZV_PIDS=()
ZV_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# zv_copy_source SRC TO: the files of the source tree SRC that git knows (or
# would add), as they are in the working tree, copied into TO; outside a
# checkout, everything but build folders and .git.
zv_copy_source() {
  local src=$1 to=$2
  mkdir -p "$to"
  if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
       while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
       tar --null -T - -cf -) | tar -xf - -C "$to"
  else
    (cd "$src" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -xf - -C "$to"
  fi
}

# pass MESSAGE, fail MESSAGE: tell one result; fail counts it in $failures.
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((${failures:-0} + 1)); }
# fatal MESSAGE: a failure after which nothing else can be checked: told
# with what the program said (zv_program_log), and the check ends.
fatal() {
  fail "$@"
  [ -s "${run:-}/program.log" ] && zv_program_log | sed 's/^/  program: /'
  exit 1
}
# zv_program_log: the program's output in $run/program.log, as fatal shows it.
zv_program_log() { cat "$run/program.log"; }

# zv_check_begin NAME: a check's folder of its own in $work, removed at the
# end unless something failed (then kept as evidence), and its count of
# $failures. At the end the program under test ($prog_pid, while set) is
# stopped and every process started through these helpers ended.
zv_check_begin() {
  work=$(mktemp -d "/tmp/zv-$1-XXXXXX") || exit 1
  failures=0
  prog_pid=
  trap zv_check_finish EXIT
  trap 'exit 130' INT TERM HUP
}
zv_check_finish() {
  [ -n "${prog_pid:-}" ] && zv_stop "$prog_pid" 10 >/dev/null 2>&1
  zv_cleanup
  if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "evidence kept in $work"; fi
}
# zv_check_end: the count of failures; the check's status (0: none).
zv_check_end() {
  echo "$failures failure(s)"
  [ "$failures" -eq 0 ]
}

# zv_wait SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds.
zv_wait() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# zv_private_home DIR: points this shell and everything it starts at
# folders of DIR's own: HOME (where libpulse keeps its cookie), the XDG
# config, state, cache and data folders (the program's state of a lowered
# volume) and the runtime folder DIR/xdg. Nothing lands in the user's.
zv_private_home() {
  local dir=$1
  mkdir -p "$dir/home" "$dir/home/.config" "$dir/home/.local/state" "$dir/home/.cache" \
    "$dir/home/.local/share" "$dir/xdg" || return 1
  chmod 700 "$dir/home" "$dir/xdg"
  export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_STATE_HOME=$dir/home/.local/state \
    XDG_CACHE_HOME=$dir/home/.cache XDG_DATA_HOME=$dir/home/.local/share XDG_RUNTIME_DIR=$dir/xdg
  # Set for the user's own session, they would lead its clients back there.
  unset PULSE_COOKIE PULSE_SERVER XAUTHORITY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
}

# zv_start_xvfb DIR: starts Xvfb on a display it finds free itself and
# exports DISPLAY. The server takes the display's lock and tells its
# number only once it accepts clients (-displayfd), so two checks starting
# at once never pick the same one.
zv_start_xvfb() {
  local dir=$1 pid n
  : >"$dir/xvfb.display" || return 1
  # -noreset: the server would reset whenever its last client leaves (a
  # probe, a program that ended), and refuse whoever connects meanwhile.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 &
  pid=$!
  told() { grep -qx '[0-9][0-9]*' "$dir/xvfb.display"; }
  if zv_wait 15 told && ! zv_gone "$pid"; then
    n=$(head -n1 "$dir/xvfb.display")
    ZV_PIDS+=("$pid")
    export DISPLAY=":$n"
    unset WAYLAND_DISPLAY
    return 0
  fi
  kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
  echo "Xvfb did not come up (see $dir/xvfb.log)" >&2
  return 1
}

# zv_start_weston DIR: starts a headless Wayland compositor (weston) with its
# runtime folder in DIR and points the program at it: exports
# WAYLAND_DISPLAY (the socket's full path) and QT_QPA_PLATFORM=wayland, and
# unsets DISPLAY. ZV_WESTON_PID is the compositor's pid.
zv_start_weston() {
  local dir=$1 pid
  mkdir -p "$dir/wayland"
  chmod 700 "$dir/wayland"  # libwayland refuses a runtime folder others can enter
  XDG_RUNTIME_DIR=$dir/wayland weston --backend=headless-backend.so --socket=zv-wayland \
    --idle-time=0 >"$dir/weston.log" 2>&1 &
  pid=$!
  if ! zv_wait 15 test -S "$dir/wayland/zv-wayland" || zv_gone "$pid"; then
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    echo "weston did not come up (see $dir/weston.log)" >&2
    return 1
  fi
  ZV_PIDS+=("$pid")
  ZV_WESTON_PID=$pid
  export WAYLAND_DISPLAY=$dir/wayland/zv-wayland QT_QPA_PLATFORM=wayland
  unset DISPLAY
}

# zv_start_sound DIR: the private sound server ZV_TEST_SERVER names,
# pulseaudio (the default) or pipewire.
zv_start_sound() {
  case ${ZV_TEST_SERVER:-pulseaudio} in
    pipewire) zv_start_pipewire "$1" ;;
    pulseaudio) zv_start_pulse "$1" ;;
    *) echo "ZV_TEST_SERVER must be pipewire or pulseaudio" >&2; return 1 ;;
  esac
}

# zv_start_pulse DIR, zv_start_pipewire DIR: a private server of that kind
# in DIR, as sound-server.sh beside this file defines it (null sink "speakers",
# pipe source "mic" as the defaults); points this shell at it and sets
# ZV_MIC_FIFO. Further options go to sound-server.sh.
zv_start_pulse() { zv_start_server pulseaudio "$@"; }
zv_start_pipewire() { zv_start_server pipewire "$@"; }

zv_start_server() {
  local kind=$1 dir=$2 name ready line pid
  shift 2
  local recipe=$ZV_LIB_DIR/sound-server.sh
  "$recipe" prepare "$kind" "$dir" "$@" || return 1
  local -a env=(env) argv
  while read -r line; do
    case $line in *=*) env+=("$line") ;; *) env+=(-u "$line") ;; esac
  done < <("$recipe" server-env "$kind" "$dir" "$@")
  while IFS=$'\t' read -r -a argv; do
    name=${argv[0]} ready=${argv[1]}
    # env execs: $! is the process's own pid.
    "${env[@]}" "${argv[@]:2}" >"$dir/$name.log" 2>&1 &
    pid=$!
    ZV_PIDS+=("$pid")
    case $ready in
      -) ;;
      pactl) zv_wait 15 env PULSE_SERVER="unix:$dir/native" timeout 5 pactl info ;;
      *) zv_wait 15 test -e "$ready" ;;
    esac || { echo "$name did not come up (see $dir/$name.log)" >&2; return 1; }
  done < <("$recipe" procs "$kind" "$dir" "$@")
  while read -r line; do
    case $line in *=*) export "${line?}" ;; *) unset "$line" ;; esac
  done < <("$recipe" client-env "$kind" "$dir" "$@")
  "$recipe" devices "$kind" "$dir" "$@" || return 1
  ZV_MIC_FIFO=$dir/mic.fifo
}

# zv_recording [N]: at least N (default 1) streams record from the server.
zv_recording() {
  local n
  n=$(timeout 5 pactl list short source-outputs 2>/dev/null | grep -c .) || true
  [ "${n:-0}" -ge "${1:-1}" ]
}

# zv_records PID FOLDER: the program records a segment: its unnamed file in
# FOLDER (or the hidden stand-in) shows among its descriptors.
zv_records() {
  ls -l "/proc/$1/fd" 2>/dev/null | grep -q -e "-> $2/#[0-9]* (deleted)" -e "-> $2/.zvukolov-rec-"
}

# zv_recorded PID FOLDER BYTES: the segment being recorded in FOLDER holds
# at least BYTES of sound (it is written 4 KiB at a time).
zv_recorded() {
  local fd target size
  for fd in /proc/"$1"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case $target in
      "$2"/\#*" (deleted)"|"$2"/.zvukolov-rec-*)
        size=$(stat -L -c %s "$fd" 2>/dev/null) || continue
        [ "$((size - 44))" -ge "$3" ] && return 0 ;;
    esac
  done
  return 1
}

# zv_start_feeder CONTROL [WHAT]: feeds the microphone at 8000 bytes a second
# with what CONTROL says (see feed.py), silence unless WHAT is given. The pipe
# source reads only while someone records, and what is written before that
# waits in the FIFO as a lasting delay: start this once the program records.
zv_start_feeder() {
  ZV_MIC_CONTROL=$1
  echo "${2:-silence}" >"$ZV_MIC_CONTROL"
  python3 "$ZV_LIB_DIR/feed.py" "$ZV_MIC_FIFO" "$ZV_MIC_CONTROL" &
  ZV_PIDS+=("$!")
}

# zv_mic WHAT: changes what the microphone plays.
zv_mic() { echo "$*" >"$ZV_MIC_CONTROL.new" && mv -f "$ZV_MIC_CONTROL.new" "$ZV_MIC_CONTROL"; }

# zv_find_window PID SECONDS: prints the id of the program's visible window.
zv_find_window() {
  local pid=$1 limit=$2 end=$((SECONDS + $2)) id
  while [ "$SECONDS" -lt "$end" ]; do
    kill -0 "$pid" 2>/dev/null || return 1
    id=$(xdotool search --onlyvisible --name 'звуколов' 2>/dev/null | head -n1)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}

# zv_sink_volume: the speakers' volume in percent (first channel).
zv_sink_volume() {
  timeout 5 pactl get-sink-volume speakers 2>/dev/null |
    sed -n 's/^Volume:[^/]*\/ *\([0-9]*\)%.*/\1/p'
}

# zv_gone PID: the process has ended (a zombie not yet reaped counts).
zv_gone() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 0
  [ -z "$state" ] || [ "$state" = Z ]
}

# zv_stop PID SECONDS: SIGTERM, then SIGKILL after SECONDS; returns 0 when
# the process ended on SIGTERM.
zv_stop() {
  local pid=$1 limit=$2
  kill -TERM "$pid" 2>/dev/null || return 0
  if zv_wait "$limit" zv_gone "$pid"; then
    wait "$pid" 2>/dev/null
    return 0
  fi
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 1
}

# zv_cleanup: ends every process started through these helpers, newest first.
zv_cleanup() {
  local i
  for ((i = ${#ZV_PIDS[@]} - 1; i >= 0; i--)); do
    zv_stop "${ZV_PIDS[$i]}" 5 >/dev/null 2>&1 || true
  done
  ZV_PIDS=()
}

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The private sound server of the tests, the demo and the benchmarks, defined
# once: its devices (a null sink "speakers", a microphone "mic") and how each
# kind of server is brought up. The C++ fixture (tests/support/PulseServer)
# and the shell helpers (lib.sh beside it) both run it step by step and
# start the processes it names themselves, each keeping their pids.
#
#   sound-server.sh STEP KIND DIR [options]
# KIND is pulseaudio or pipewire; DIR the server's own folder. Steps:
#   prepare     makes DIR's folders and the servers' configuration
#   client-env  what a client of this server needs: NAME=VALUE to set,
#               a bare NAME to unset (one a line)
#   server-env  the same for the server's own processes
#   procs       the processes to start, in order, one a line, fields split by
#               tabs: name, what shows it is up ("-" nothing, "pactl" the
#               pulse protocol answers, else a path that appears), argv…
#   devices     once every process is up: the devices and the defaults
# Options: --mic-args "format=u8 rate=8000 channels=1" (the microphone's
# own format, in the modules' own arguments), --room (the microphone as a device-like
# source: a remap source over the monitor of a null sink "room", fed by
# pacat from DIR/mic.fifo at the sink's pace, as ALSA sources follow their
# clients' latency), --no-mic, --mic-not-default (the speakers' monitor is
# the default source then).
set -euo pipefail

step=${1:?step} kind=${2:?kind} dir=${3:?dir}
shift 3
micargs="format=u8 rate=8000 channels=1" room=0 mic=1 micdefault=1
while [ $# -gt 0 ]; do
  case $1 in
    --mic-args) micargs=$2; shift ;;
    --room) room=1 ;;
    --no-mic) mic=0 ;;
    --mic-not-default) micdefault=0 ;;
    *) echo "sound-server.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case $kind in pulseaudio | pipewire) ;; *) echo "sound-server.sh: KIND is pulseaudio or pipewire" >&2; exit 2 ;; esac

# The devices, in the command language that PulseAudio's start-up script
# and pactl share.
devices() {
  if [ "$kind" = pipewire ]; then
    echo "load-module module-null-sink sink_name=speakers rate=8000 channels=2"
  else
    echo "load-module module-null-sink sink_name=speakers"
  fi
  if [ "$mic" = 1 ] && [ "$room" = 1 ]; then
    echo "load-module module-null-sink sink_name=room $micargs"
    echo "load-module module-remap-source source_name=mic master=room.monitor"
  elif [ "$mic" = 1 ]; then
    echo "load-module module-pipe-source source_name=mic file=$dir/mic.fifo $micargs"
  fi
}
default_source() { if [ "$mic" = 1 ] && [ "$micdefault" = 1 ]; then echo mic; else echo speakers.monitor; fi; }

# The value of one of the microphone's arguments.
mic_arg() { local w; for w in $micargs; do [ "${w%%=*}" = "$1" ] && echo "${w#*=}"; done; }

case $step in
  prepare)
    mkdir -p "$dir/runtime" "$dir/state"
    chmod 700 "$dir/runtime" "$dir/state"
    # What a killed server leaves behind would make the new one fail
    # (mkfifo: File exists) or find a dead socket.
    rm -f "$dir/mic.fifo" "$dir/native" "$dir/native.lock" "$dir/bus" "$dir/run/pipewire-0" "$dir/run/pipewire-0.lock"
    if [ "$kind" = pulseaudio ]; then
      {
        devices
        echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native"
        # For kill-client, as runtime/cli.
        echo "load-module module-cli-protocol-unix"
        echo "set-default-sink speakers"
        echo "set-default-source $(default_source)"
      } >"$dir/pa.conf"
    else
      conf=$dir/config/pipewire
      mkdir -p "$dir/run/pulse" "$conf/pipewire.conf.d" "$conf/pipewire-pulse.conf.d" "$dir/xdg-state" "$dir/home"
      chmod 700 "$dir/run" "$dir/run/pulse"  # pipewire-pulse cannot bind without run/pulse
      # The graph runs at 8000 Hz, the microphone's own rate, so that nothing
      # is resampled: the tests compare captured and recorded bytes exactly,
      # and at PipeWire's usual 48 kHz the resampler smears every byte and
      # filters away whatever lies near 4 kHz.
      cat >"$conf/pipewire.conf.d/10-rate.conf" <<CONF
context.properties = {
  default.clock.rate = 8000
  default.clock.allowed-rates = [ 8000 ]
}
CONF
      cat >"$conf/pipewire-pulse.conf.d/10-private.conf" <<CONF
pulse.properties = { server.address = [ "unix:$dir/native" ] }
CONF
    fi
    [ "$mic" = 1 ] && [ "$room" = 1 ] && mkfifo -m 600 "$dir/mic.fifo"
    exit 0
    ;;
  client-env)
    printf '%s\n' "PULSE_SERVER=unix:$dir/native" "PULSE_RUNTIME_PATH=$dir/runtime" "PULSE_STATE_PATH=$dir/state"
    # PipeWire's own socket, where its clients look for it (none there on
    # PulseAudio): a client of this server never reaches the machine's.
    printf '%s\n' "PIPEWIRE_RUNTIME_DIR=$dir/run" PIPEWIRE_REMOTE
    ;;
  server-env)
    # Nothing of the desktop the tests run in reaches the server.
    printf '%s\n' PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY
    if [ "$kind" = pipewire ]; then
      printf '%s\n' "XDG_RUNTIME_DIR=$dir/run" "PIPEWIRE_RUNTIME_DIR=$dir/run" "XDG_CONFIG_HOME=$dir/config" \
        "XDG_STATE_HOME=$dir/xdg-state" "HOME=$dir/home" "DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus"
    fi
    ;;
  procs)
    t=$'\t'
    if [ "$kind" = pulseaudio ]; then
      echo "pulseaudio${t}pactl${t}pulseaudio${t}-n${t}-F${t}$dir/pa.conf${t}--daemonize=no${t}--exit-idle-time=-1${t}--use-pid-file=no${t}--log-target=stderr"
    else
      echo "dbus-daemon${t}$dir/bus${t}dbus-daemon${t}--session${t}--nofork${t}--nopidfile${t}--address=unix:path=$dir/bus"
      echo "pipewire${t}$dir/run/pipewire-0${t}pipewire"
      echo "wireplumber${t}-${t}wireplumber"
      echo "pipewire-pulse${t}pactl${t}pipewire-pulse"
    fi
    if [ "$mic" = 1 ] && [ "$room" = 1 ]; then
      # pacat's buffer is long enough on PulseAudio for the null sink to
      # follow the recording clients' latency; on PipeWire 300 ms stalls
      # the remap source for good once a client records at another latency.
      latency=300
      [ "$kind" = pipewire ] && latency=150
      echo "pacat${t}-${t}pacat${t}--playback${t}--raw${t}-d${t}room${t}--latency-msec=$latency${t}--format=$(mic_arg format)${t}--rate=$(mic_arg rate)${t}--channels=$(mic_arg channels)${t}$dir/mic.fifo"
    fi
    ;;
  devices)
    export PULSE_SERVER=unix:$dir/native
    # PulseAudio has them from its start-up script.
    [ "$kind" = pulseaudio ] && exit 0
    while read -r line; do
      # shellcheck disable=SC2086
      timeout 10 pactl $line >/dev/null || { echo "cannot $line" >&2; exit 1; }
    done < <(devices)
    # WirePlumber applies a default a moment after pactl returns, and one
    # given while it is still settling the new devices may be lost: asked
    # again every 2 s, for 15 s at most.
    source=$(default_source)
    for ((i = 0; i < 150; i++)); do
      if ((i % 20 == 0)); then
        timeout 5 pactl set-default-sink speakers || true
        timeout 5 pactl set-default-source "$source" || true
      fi
      [ "$(timeout 5 pactl get-default-sink)" = speakers ] && [ "$(timeout 5 pactl get-default-source)" = "$source" ] &&
        exit 0
      sleep 0.1
    done
    echo "the defaults did not take" >&2
    exit 1
    ;;
  *) echo "sound-server.sh: unknown step $step" >&2; exit 2 ;;
esac

# SPDX-License-Identifier: GPL-3.0-or-later
# zv_start_pipewire DIR: the shell's twin of PulseServer's PipeWire mode, for
# scripts that use scripts/demo/lib.sh: a private PipeWire (graph at 8000 Hz,
# so the microphone's bytes are not resampled) with WirePlumber,
# pipewire-pulse and a D-Bus session of its own, a null sink "speakers" and
# a pipe source "mic" as the defaults. Exports PULSE_SERVER and sets
# ZV_MIC_FIFO like zv_start_pulse; every process goes into ZV_PIDS.
# shellcheck shell=bash

zv_start_pipewire() {
  local dir=$1 conf=$1/config/pipewire
  mkdir -p "$dir/run/pulse" "$conf/pipewire.conf.d" "$conf/pipewire-pulse.conf.d" "$dir/xdg-state" "$dir/home"
  chmod 700 "$dir/run" "$dir/run/pulse"  # pipewire-pulse cannot bind without run/pulse
  cat >"$conf/pipewire.conf.d/10-rate.conf" <<CONF
context.properties = {
  default.clock.rate = 8000
  default.clock.allowed-rates = [ 8000 ]
}
CONF
  cat >"$conf/pipewire-pulse.conf.d/10-private.conf" <<CONF
pulse.properties = { server.address = [ "unix:$dir/native" ] }
CONF
  # env execs: $! is the server's own pid.
  local -a env=(env -u PIPEWIRE_REMOTE -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$dir/run"
                PIPEWIRE_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/xdg-state"
                HOME="$dir/home" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
  "${env[@]}" dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" >"$dir/dbus.log" 2>&1 &
  ZV_PIDS+=("$!")
  zv_wait 15 test -S "$dir/bus" || { echo "dbus-daemon did not come up" >&2; return 1; }
  "${env[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
  ZV_PIDS+=("$!")
  zv_wait 15 test -S "$dir/run/pipewire-0" || { echo "pipewire did not come up (see $dir/pipewire.log)" >&2; return 1; }
  "${env[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
  ZV_PIDS+=("$!")
  "${env[@]}" pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
  ZV_PIDS+=("$!")
  export PULSE_SERVER=unix:$dir/native
  if ! zv_wait 15 timeout 5 pactl info; then
    echo "pipewire-pulse did not come up (see $dir/pipewire-pulse.log)" >&2
    return 1
  fi
  pactl load-module module-null-sink sink_name=speakers rate=8000 channels=2 >/dev/null &&
    pactl load-module module-pipe-source source_name=mic file="$dir/mic.fifo" format=u8 rate=8000 channels=1 \
      >/dev/null || { echo "cannot load the devices" >&2; return 1; }
  pactl set-default-sink speakers
  pactl set-default-source mic
  # WirePlumber applies a default a moment after pactl returns.
  zv_wait 15 eval '[ "$(pactl get-default-sink)" = speakers ] && [ "$(pactl get-default-source)" = mic ]' ||
    { echo "the defaults did not take" >&2; return 1; }
  ZV_MIC_FIFO=$dir/mic.fifo
}

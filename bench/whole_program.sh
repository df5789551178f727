#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole-program cost of monitoring a live input while recording, beside
# parecord --latency-msec=8 recording the same source over the same seconds
# (the bare-client floor): CPU, wake-ups (context switches of all threads)
# and memory; and the time from start to the window shown. Runs on a
# private sound server and a virtual display.
#   bench/whole_program.sh [build-dir] [seconds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
secs=${2:-60}
prog="$build/app/zvukolov"
work=$(mktemp -d /tmp/zv-bench-XXXXXX)
# shellcheck source=../tests/support/lib.sh
. "$(dirname "$0")/../tests/support/lib.sh"
cleanup() {
  zv_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

zv_start_pulse "$work"
zv_start_xvfb "$work"


# CPU time in nanoseconds from the scheduler, summed over the threads: the
# clock ticks of /proc/PID/stat are too coarse for a few ms a second.
cpu_ms() { cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END {printf "%.3f", n / 1e6}'; }
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
wakeups() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }

measure() {  # name pid
  local c0 c1 w0 w1 rss
  c0=$(cpu_ms "$2")
  w0=$(wakeups "$2")
  sleep "$secs"
  c1=$(cpu_ms "$2")
  w1=$(wakeups "$2")
  rss=$(rss_kb "$2")
  echo "$1 $(awk -v a="$c0" -v b="$c1" -v s="$secs" 'BEGIN {printf "%.3f", (b - a) / s}') \
$(awk -v a="$w0" -v b="$w1" -v s="$secs" 'BEGIN {printf "%.1f", (b - a) / s}') $rss"
}
# The recorder's unnamed file in our folder shows among the descriptors.
recording() { ls -l "/proc/$1/fd" 2>/dev/null | grep -q -- "-> $work/#[0-9]* (deleted)"; }

cd "$work"

# Microphone: speech-like bursts and pauses at 8000 bytes a second, over
# both rounds.
python3 - "$work/mic.fifo" $((4 * secs + 90)) <<'PY' &
import math, sys, time
fifo, total = sys.argv[1], int(sys.argv[2])
out = open(fifo, "wb", buffering=0)
start = time.monotonic()
for i in range(total * 100):
    t = i / 100.0
    amp = 100 if int(t) % 4 < 2 else 6
    out.write(bytes(128 + int(amp * math.sin(2 * math.pi * 440 * (i * 80 + k) / 8000)) for k in range(80)))
    delay = start + (i + 1) / 100.0 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
PY
ZV_PIDS+=("$!")

start_program() {
  t0=$(date +%s%N)
  "$prog" >>"$work/prog.log" 2>&1 &
  ppid=$!
  ZV_PIDS+=("$ppid")
  # Poll often: xdotool's own --sync waits half a second between looks.
  until xdotool search --onlyvisible --name "звуколов" >/dev/null 2>&1; do
    zv_gone "$ppid" && { echo "the program ended at start:" >&2; cat "$work/prog.log" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(date +%s%N)
  # The first segment tick, 10 s after start, opens the recorder.
  zv_wait 30 recording "$ppid" || { echo "the program never recorded" >&2; exit 1; }
}
start_parecord() {
  parecord --raw --format=u8 --rate=8000 --channels=1 --latency-msec=8 -d mic /dev/null &
  rpid=$!
  ZV_PIDS+=("$rpid")
  zv_wait 10 zv_recording "$1" || { echo "parecord never recorded" >&2; exit 1; }
}
# Both over the same seconds.
measure_both() {  # round
  sleep 2
  measure zvukolov "$ppid" >"$work/prog.$1" &
  local m1=$!
  measure parecord "$rpid" >"$work/rec.$1" &
  local m2=$!
  wait "$m1" "$m2"
}

# The server wakes the clients of a source in the order they connected, and
# on a small machine the first one woken pays visibly more per packet than
# the next (two parecords differ by half). So each takes each place once:
# the program first with parecord joining, then the other way round.
start_program
shown_ms=$(( (t1 - t0) / 1000000 ))
start_parecord 2
measure_both 1
zv_stop "$ppid" 5 || true
zv_stop "$rpid" 5 || true

start_parecord 1
start_program
measure_both 2

echo "start to window shown: $shown_ms ms"
printf '%-28s %14s %16s %12s\n' "" "CPU ms per s" "wake-ups per s" "RSS MB"
row() {  # label file
  local name cpu wake rss
  read -r name cpu wake rss <"$2"
  printf '%-28s %14s %16s %12s\n' "$1" "$cpu" "$wake" "$(awk -v k="$rss" 'BEGIN {printf "%.1f", k / 1024}')"
}
row "zvukolov (connected first)" "$work/prog.1"
row "parecord (joined)" "$work/rec.1"
row "parecord (connected first)" "$work/rec.2"
row "zvukolov (joined)" "$work/prog.2"
cpu() { awk '{print $2}' "$1"; }
awk -v a1="$(cpu "$work/prog.1")" -v a2="$(cpu "$work/prog.2")" \
    -v b1="$(cpu "$work/rec.1")" -v b2="$(cpu "$work/rec.2")" 'BEGIN {
  if (b1 > 0 && b2 > 0)
    printf "CPU ratio zvukolov/parecord: %.2f in the first place, %.2f joined, %.2f over both\n",
      a1 / b2, a2 / b1, (a1 + a2) / (b1 + b2)
}'

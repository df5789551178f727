#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The capture fragment's trade-off in CPU: the program recording (after its
# first segment tick) alone on a source, against a bare
# `parecord --latency-msec=8` alone on the same source, each with the sound
# server's own CPU over the same seconds. Both servers, both kinds of source:
#   fifo  the pipe source, fed at 8000 bytes a second (follows its writer);
#   room  a remap source over a null sink's monitor, fed through pacat (it
#         follows the latency its clients ask for, as ALSA sources do).
# Runs are interleaved (program, parecord, program, …) so that load from
# elsewhere hits both alike; each figure is the mean over the rounds.
#   bench/fragment_bench.sh [build-dir] [seconds] [rounds] [fragments…]
# ZV_BENCH_REFS lists the recorders to set against (parecord-Nms, sox-vox;
# the first is the ratio's base), ZV_BENCH_SERVERS and ZV_BENCH_SOURCES
# narrow the table.
# Fragments are in frames (= bytes of the u8 mono source), "default" being
# the program's own choice and "pulse" its choice with capture kept on the
# pulse protocol (on PipeWire: what it did before its native capture); the lowering and restore latencies of each are
# build/bench/latency_bench's (ZV_FRAGMENT_FRAMES).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
secs=${2:-20}
rounds=${3:-2}
shift $(($# < 3 ? $# : 3))
fragments=("${@:-default 64 128 256 512 1024}")
read -r -a fragments <<<"${fragments[*]}"
# The recorders each fragment is set against, each alone on the source:
# parecord-Nms (a bare recorder asking for N ms) or sox-vox.
read -r -a refs <<<"${ZV_BENCH_REFS:-parecord-8ms}"
read -r -a servers <<<"${ZV_BENCH_SERVERS:-pulseaudio pipewire}"
read -r -a sources <<<"${ZV_BENCH_SOURCES:-fifo room}"
prog="$build/app/zvukolov"
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../tests/support/lib.sh
. "$here/../tests/support/lib.sh"

cpu_ms() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%.3f", n / 1e6}'; }
# A wake-up is a sleep that ends: a voluntary switch. Involuntary ones are
# preemptions by other load and are left out.
wakeups() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
sum_cpu() { local t=0 p; for p in "$@"; do t=$(awk -v a="$t" -v b="$(cpu_ms "$p")" 'BEGIN {print a + b}'); done; echo "$t"; }

# measure CLIENT_PID SERVER_PIDS…: "client-ms/s server-ms/s client-wakeups/s",
# each the median over 5-s windows: the machine's host now and then slows
# every thread at once for a few seconds, which a mean would carry.
measure() {
  local c=$1; shift
  local c0 s0 w0 c1 s1 w1 i n=$(((secs + 4) / 5)) rows=""
  for ((i = 0; i < n; i++)); do
    c0=$(cpu_ms "$c"); s0=$(sum_cpu "$@"); w0=$(wakeups "$c")
    sleep 5
    c1=$(cpu_ms "$c"); s1=$(sum_cpu "$@"); w1=$(wakeups "$c")
    rows+="$(awk -v c0="$c0" -v c1="$c1" -v s0="$s0" -v s1="$s1" -v w0="$w0" -v w1="$w1" \
      'BEGIN {printf "%.3f %.3f %.2f", (c1 - c0) / 5, (s1 - s0) / 5, (w1 - w0) / 5}')"$'\n'
  done
  printf '%s' "$rows" | awk '{c[NR] = $1; s[NR] = $2; w[NR] = $3}
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {printf "%.2f %.2f %.1f\n", median(c, NR), median(s, NR), median(w, NR)}'
}

run_setup() {  # server source
  local server=$1 source=$2 work
  work=$(mktemp -d /tmp/zv-fragbench-XXXXXX)
  (
    trap 'zv_cleanup; rm -rf "$work"' EXIT
    if [ "$server" = pipewire ]; then zv_start_pipewire "$work" >/dev/null; else zv_start_pulse "$work"; fi
    local -a spids
    if [ "$server" = pipewire ]; then
      spids=("${ZV_PIDS[1]}" "${ZV_PIDS[3]}")  # pipewire, pipewire-pulse
    else
      spids=("${ZV_PIDS[0]}")
    fi
    zv_start_xvfb "$work"
    local mic=mic
    if [ "$source" = room ]; then
      pactl load-module module-null-sink sink_name=room format=u8 rate=8000 channels=1 >/dev/null
      pactl load-module module-remap-source source_name=room_mic master=room.monitor >/dev/null
      pactl set-default-source room_mic
      mic=room_mic
    fi
    # Speech-like: two seconds loud, two quiet, at 8000 bytes a second.
    local target=$ZV_MIC_FIFO
    [ "$source" = room ] && { target=$work/room.fifo; mkfifo "$target"; }
    python3 - "$target" <<'PY' &
import math, sys, time
out = open(sys.argv[1], "wb", buffering=0)
start = time.monotonic()
i = 0
while True:
    amp = 100 if (i // 200) % 2 == 0 else 6
    out.write(bytes(128 + int(amp * math.sin(2 * math.pi * 440 * (i * 80 + k) / 8000)) for k in range(80)))
    i += 1
    delay = start + i / 100.0 - time.monotonic()
    if delay > 0:
        time.sleep(delay)
PY
    ZV_PIDS+=("$!")
    if [ "$source" = room ]; then
      # As the test server does: 300 ms stalls PipeWire's remap source.
      local buffer=300
      [ "$server" = pipewire ] && buffer=150
      pacat --playback --raw -d room --latency-msec=$buffer --format=u8 --rate=8000 --channels=1 "$target" &
      ZV_PIDS+=("$!")
    fi
    cd "$work"
    for ((r = 1; r <= rounds; r++)); do
      for f in "${fragments[@]}"; do
        if [ "$f" = default ]; then
          "$prog" >>"$work/prog.log" 2>&1 &
        elif [ "$f" = pulse ]; then
          ZV_CAPTURE=pulse "$prog" >>"$work/prog.log" 2>&1 &
        else
          ZV_FRAGMENT_FRAMES=$f "$prog" >>"$work/prog.log" 2>&1 &
        fi
        local p=$!
        zv_wait 40 zv_records "$p" "$work" || { echo "the program never recorded" >&2; exit 1; }
        echo "$server $source zvukolov-$f $(measure "$p" "${spids[@]}")"
        zv_stop "$p" 5 || true
        rm -f "$work"/*.wav
      done
      for ref in "${refs[@]}"; do
        case $ref in
          parecord-*ms)
            local ms=${ref#parecord-}
            parecord --raw --format=u8 --rate=8000 --channels=1 --latency-msec="${ms%ms}" -d "$mic" /dev/null & ;;
          sox-vox)
            # A voice-activated recorder: a new file at each pause, silence
            # left out, as sox does it.
            mkdir -p "$work/vox"
            sox -q -t pulseaudio "$mic" -r 8000 -c 1 -b 8 "$work/vox/v.wav" \
              silence 1 0.1 3% 1 2.0 3% : newfile : restart & ;;
          *) echo "unknown reference $ref" >&2; exit 1 ;;
        esac
        local q=$!
        zv_wait 10 zv_recording 1 || { echo "$ref never recorded" >&2; exit 1; }
        sleep 2
        echo "$server $source $ref $(measure "$q" "${spids[@]}")"
        zv_stop "$q" 5 || true
        rm -rf "$work/vox"
      done
    done
  )
}

raw=$(mktemp /tmp/zv-fragbench-raw-XXXXXX)
for server in "${servers[@]}"; do
  for source in "${sources[@]}"; do
    run_setup "$server" "$source" | tee -a "$raw" >&2 || echo "$server $source: not measured" >&2
  done
done

printf '%-11s %-5s %-14s %10s %10s %10s %9s %10s\n' server source client "ms/s" "server" "sum" "wakeups" "÷${refs[0]}"
awk -v ref="${refs[0]}" '{k = $1 " " $2 " " $3; c[k] += $4; s[k] += $5; w[k] += $6; n[k]++; order[k] = ++i}
     END {
       for (k in c) { split(k, f, " "); if (f[3] == ref) base[f[1] " " f[2]] = (c[k] + s[k]) / n[k] }
       for (k in c) {
         split(k, f, " "); t = (c[k] + s[k]) / n[k]
         printf "%-11s %-5s %-14s %10.2f %10.2f %10.2f %9.1f %10.2f\n", f[1], f[2], f[3], c[k] / n[k], s[k] / n[k], t, w[k] / n[k], t / base[f[1] " " f[2]]
       }
     }' "$raw" | sort -k1,1 -k2,2 -k3,3V
rm -f "$raw"

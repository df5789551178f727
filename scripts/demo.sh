#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A bounded demonstration for a machine with no display or no sound server:
# a virtual display and a private sound server whose microphone plays speech
# and tones, loud and quiet in turn; the program runs in a fresh folder with
# 5-second segments typed into its window, is closed with SIGTERM, and the
# script prints the files it kept, the speaker volume over time and the path
# of a screenshot of the window taken mid-run.
#   scripts/demo.sh [PROGRAM]     (default: <repo>/build-run/app/zvukolov)
# DEMO_SECONDS: how long the program runs after its first segment tick
# (default 27, the length of the programme).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
prog=${1:-$(dirname "$here")/build-run/app/zvukolov}
run_seconds=${DEMO_SECONDS:-27}
segment=5

# shellcheck source=../tests/support/lib.sh
. "$(dirname "$here")/tests/support/lib.sh"

missing=()
for tool in Xvfb:xvfb xdpyinfo:x11-utils xwininfo:x11-utils xdotool:xdotool import:imagemagick \
            pulseaudio:pulseaudio pactl:pulseaudio-utils sox:sox espeak-ng:espeak-ng python3:python3; do
  command -v "${tool%%:*}" >/dev/null || missing+=("${tool#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "the demo needs these packages: ${missing[*]} (./setup.sh installs them)" >&2
  exit 1
fi
if [ ! -x "$prog" ]; then
  echo "no program at $prog: build it first (./setup.sh run)" >&2
  exit 1
fi
prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")

demo=$(mktemp -d /tmp/zvukolov-demo-XXXX)
run=$demo/.run
prog_pid=
sampler_pid=
finish() {
  [ -n "$sampler_pid" ] && { kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null; }
  [ -n "$prog_pid" ] && zv_stop "$prog_pid" 10 >/dev/null 2>&1
  zv_cleanup
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

echo "звуколов demo in $demo"
zv_private_home "$run"
zv_start_xvfb "$run"
zv_start_pulse "$run/pulse"

# The microphone: a quiet phrase until the first segment tick (10 s after the
# window was built; it opens the recorder), then the programme: three loud
# stretches, each a second into a 5-second segment, with quiet segments
# between them. u8 8000 Hz mono raw, undithered.
raw() { sox -D "$1" -t raw -r 8000 -c 1 -b 8 -e unsigned-integer - "${@:2}"; }  # INPUT EFFECTS...
speech() {  # TEXT PEAK_DB LEAD SECONDS
  espeak-ng -v ru -s 150 -w "$run/say.wav" "$1"
  raw "$run/say.wav" norm "$2" pad "$3" "$4" trim 0 "$4"
}
hum() { raw -n synth "$1" sine 220 vol 0.12; }
beeps() {  # LEAD SECONDS
  sox -n -r 8000 -c 1 -t wav "$run/beep.wav" synth 0.4 sine 880 vol 0.9 pad 0 0.3 repeat 2
  raw "$run/beep.wav" pad "$1" "$2" trim 0 "$2"
}
{
  speech "Тихо. Это не записывается." -16 0.5 4 >"$run/intro.raw"
  {
    speech "Раз, два, три. Громкая фраза сохраняется." -1 1 5
    hum 5
    beeps 1 5
    hum 5
    speech "Третья запись. Конец демонстрации." -1 1 5
    raw -n synth 2 sine 220 vol 0
  } >"$run/mic.raw"
} 2>"$run/sox.log"

cd "$demo"
QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$run/xdg "$prog" >"$run/program.log" 2>&1 &
prog_pid=$!
if ! zv_wait 30 zv_recording; then
  echo "the program did not start listening to the microphone; its output:" >&2
  cat "$run/program.log" >&2
  exit 1
fi
# Times count from here. Feeding starts only now: the pipe source does not
# read while nobody records, and what waits in the FIFO becomes a delay.
start=$EPOCHREALTIME
zv_start_feeder "$run/mic.control"
elapsed() { awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}'; }
since() { awk -v a="$start" -v b="$EPOCHREALTIME" -v n="$1" 'BEGIN{exit !(b-a >= n)}'; }

# The speaker volume every 0.5 s.
(
  while :; do
    printf '%s %s\n' "$(elapsed)" "$(zv_sink_volume)"
    sleep 0.5
  done
) >"$run/volume.log" 2>/dev/null &
sampler_pid=$!

if ! win=$(zv_find_window "$prog_pid" 30); then
  echo "the program's window did not appear; its output:" >&2
  cat "$run/program.log" >&2
  exit 1
fi
# Shorter segments make the demo quicker: type the length into SpinEdit5
# (client 272,134, 49 x 22) before the first tick.
timeout 10 xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool mousemove --window "$win" 290 145 click 1 key ctrl+a type "$segment"
echo "segment length typed into the window: $segment s"

until since 2; do sleep 0.05; done
zv_mic play "$run/intro.raw"
# The first tick opens the recorder: it records the level meter's capture.
opened=0
zv_wait 30 zv_records "$prog_pid" "$demo" && opened=1
zv_mic play "$run/mic.raw"
tick=$(elapsed)
if [ "$opened" = 1 ]; then
  echo "first segment tick (the recorder opened) at $tick s; running $run_seconds s more"
else
  echo "the recorder did not open within 30 s; playing the programme from $tick s"
fi

# The screenshot: of several taken during the first loud phrase, the one
# whose gauge (client 8,16, 44 x 153) shows the most green.
shot=$demo/window.png
best=-1
until since "$(awk -v t="$tick" 'BEGIN{print t + 1.5}')"; do sleep 0.1; done
for _ in 1 2 3 4 5 6; do
  if import -window "$win" "$run/try.png" 2>/dev/null; then
    green=$(convert "$run/try.png" -crop 40x149+10+18 +repage -fill black -fuzz 10% \
              +opaque 'rgb(0,128,0)' -format '%[fx:mean]' info: 2>/dev/null || echo 0)
    if awk -v g="$green" -v b="$best" 'BEGIN{exit !(g > b)}'; then
      best=$green
      cp "$run/try.png" "$shot"
    fi
  fi
  sleep 0.4
done
[ -e "$shot" ] || shot="(screenshot failed)"
until since "$(awk -v t="$tick" -v n="$run_seconds" 'BEGIN{print t + n}')"; do
  zv_gone "$prog_pid" && break
  sleep 0.2
done

if zv_gone "$prog_pid"; then
  echo "the program ended by itself before the end of the demo; its output:"
  cat "$run/program.log"
elif zv_stop "$prog_pid" 10; then
  echo "closed with SIGTERM at $(elapsed) s"
else
  echo "did not close within 10 s of SIGTERM: killed"
fi
prog_pid=
kill "$sampler_pid" 2>/dev/null; wait "$sampler_pid" 2>/dev/null || true
sampler_pid=

echo
echo "files saved in $demo:"
python3 - "$demo" <<'PY'
import os, sys, wave
folder = sys.argv[1]
names = sorted((n for n in os.listdir(folder) if n.endswith(".wav") and n[:-4].isdigit()),
               key=lambda n: int(n[:-4]))
for n in names:
    path = os.path.join(folder, n)
    try:
        with wave.open(path) as w:
            bits = 8 * w.getsampwidth()
            kind = "unsigned" if bits == 8 else "signed"
            chans = {1: "mono", 2: "stereo"}.get(w.getnchannels(), f"{w.getnchannels()} channels")
            secs = w.getnframes() / w.getframerate()
            print(f"  {n:>7}  WAV PCM {bits}-bit {kind}, {chans}, {w.getframerate()} Hz, "
                  f"{secs:5.2f} s, {os.path.getsize(path)} bytes")
    except (wave.Error, EOFError) as e:
        print(f"  {n:>7}  not a readable WAV file: {e}")
if not names:
    print("  none")
PY

echo
echo "speaker volume (%), sampled about every 0.5 s from when the program opened the microphone:"
awk '
  NF < 2 { next }
  $2 != v { if (v != "") printf "  %5.1f-%5.1f s  %s %%\n", from, $1, v; v = $2; from = $1 }
  { last = $1 }
  END { if (v != "") printf "  %5.1f-%5.1f s  %s %%\n", from, last, v }
' "$run/volume.log"

echo
echo "screenshot of the window during the first loud phrase: $shot"

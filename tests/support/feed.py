#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Feeds the private server's microphone FIFO at 8000 bytes a second.

u8 mono 8000 Hz. What is played is read from a control file, checked ten
times a second, so a script can change it while the FIFO stays open:
  silence          the mid value 128
  loud             a full-scale 500 Hz square wave
  level N          the same square wave with its peak at N % of full scale
  play PATH        the raw file PATH once, then silence
Runs until killed.
"""
import os
import sys
import time

RATE = 8000
CHUNK = 80  # 10 ms


def square_chunk(offset, percent):
    # 16-sample period: 500 Hz; 0 and 255 at full scale.
    low = 128 - round(128 * percent / 100)
    high = min(255, 128 + round(128 * percent / 100))
    return bytes(low if ((offset + i) // 8) % 2 else high for i in range(CHUNK))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: feed.py FIFO CONTROL")
    fifo, control = sys.argv[1], sys.argv[2]
    out = os.open(fifo, os.O_WRONLY)
    silence = bytes([128]) * CHUNK
    mode, clip, clip_pos, percent = "silence", b"", 0, 0
    last_cmd = None
    start = time.monotonic()
    sent = 0
    while True:
        if sent % (RATE // 10) == 0:
            try:
                with open(control) as f:
                    cmd = f.read().strip()
            except OSError:
                cmd = "silence"
            if cmd != last_cmd:
                last_cmd = cmd
                if cmd.startswith("play "):
                    with open(cmd[5:], "rb") as f:
                        clip, clip_pos, mode = f.read(), 0, "play"
                elif cmd == "loud":
                    mode, percent = "square", 100
                elif cmd.startswith("level "):
                    mode, percent = "square", max(0, min(100, int(cmd[6:])))
                else:
                    mode = "silence"
        if mode == "play":
            data = clip[clip_pos:clip_pos + CHUNK]
            clip_pos += CHUNK
            if len(data) < CHUNK:
                data += silence[len(data):]
                mode = "silence"
        elif mode == "square":
            data = square_chunk(sent, percent)
        else:
            data = silence
        os.write(out, data)
        sent += CHUNK
        delay = start + sent / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        pass

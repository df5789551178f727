#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads screenshots of the program's window (its client area) and checks
them against the window's layout: client coordinates after the window fitted
itself to its controls (every control 4 px left of its place in the window
definition).

  shot.py changed A.png B.png   controls whose pixels differ, one a line
  shot.py layout A.png          gauge at 0 %, no text running into a control;
                                prints each fault, exits 1 if any
"""
import subprocess
import sys

# Focusable controls: left, top, width, height.
CONTROLS = {
    "TrackBar1": (72, 16, 45, 150),
    "SpinEdit1": (272, 19, 49, 22),
    "SpinEdit2": (272, 51, 49, 22),
    "SpinEdit3": (272, 83, 49, 22),
    "SpinEdit4": (272, 112, 49, 22),
    "SpinEdit5": (272, 134, 49, 22),
    "Button1": (130, 193, 85, 25),
    "Button7": (236, 193, 85, 25),
    "Label10": (249, 0, 67, 13),
}
GAUGE = (8, 16, 44, 153)

# Stretches that must show only the window's background: from 4 px past
# where each text ends in the window definition (our font may run a little
# wider) up to the control that follows it (left, top, right, bottom; right
# and bottom excluded).
GAPS = {
    "Label1 / Label10": (108, 0, 249, 13),
    "Label10 / window edge": (316, 0, 321, 13),
    "TrackBar1 / labels": (118, 16, 128, 166),
    "Label2 / SpinEdit1": (235, 27, 272, 40),
    "Label3 / SpinEdit2": (266, 59, 272, 72),
    "Label4 / SpinEdit3": (225, 91, 272, 104),
    "Label5 / SpinEdit4": (219, 115, 272, 128),
    "Label9 / SpinEdit5": (265, 138, 272, 151),
    "Label6 / Label7": (288, 162, 298, 175),
    "Label7 / window edge": (308, 162, 321, 175),
}
# An empty corner of the window: its most common colour is the background.
EMPTY = (0, 175, 120, 237)


class Image:
    def __init__(self, path):
        ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"],
                             check=True, capture_output=True).stdout
        fields, pos = [], 0
        while len(fields) < 4:  # P6 width height maxval, comments skipped
            while ppm[pos:pos + 1].isspace():
                pos += 1
            if ppm[pos:pos + 1] == b"#":
                pos = ppm.index(b"\n", pos)
                continue
            end = pos
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[pos:end])
            pos = end
        if fields[0] != b"P6" or fields[3] != b"255":
            raise ValueError(f"{path}: not an 8-bit screenshot")
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = ppm[pos + 1:pos + 1 + 3 * self.width * self.height]

    def pixel(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def pixels(self, left, top, right, bottom):
        for y in range(max(top, 0), min(bottom, self.height)):
            for x in range(max(left, 0), min(right, self.width)):
                yield x, y, self.pixel(x, y)


def box(rect):
    left, top, width, height = rect
    return left, top, left + width, top + height


def changed(a, b):
    if (a.width, a.height) != (b.width, b.height):
        return sorted(CONTROLS)
    return [name for name, rect in CONTROLS.items()
            if any(p != b.pixel(x, y) for x, y, p in a.pixels(*box(rect)))]


def near(p, q, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(p, q))


def layout(img):
    faults = []
    if (img.width, img.height) != (321, 237):
        faults.append(f"screenshot is {img.width} x {img.height}, not 321 x 237")
    counts = {}
    for _, _, p in img.pixels(*EMPTY):
        counts[p] = counts.get(p, 0) + 1
    background = max(counts, key=counts.get)

    left, top, right, bottom = box(GAUGE)
    inner = list(img.pixels(left + 2, top + 2, right - 2, bottom - 2))
    green = [(x, y) for x, y, (r, g, b) in inner if g >= 96 and r < 64 and b < 64]
    white = [1 for _, _, p in inner if near(p, (255, 255, 255), 16)]
    if green:
        faults.append(f"Gauge1 shows a level: {len(green)} green pixels, first at {green[0]}")
    if len(white) < 0.85 * len(inner):
        faults.append(f"Gauge1 is not a white bar: {len(white)} of {len(inner)} pixels white")
    dark = [(x, y) for x, y, p in inner if max(p) < 96]
    if not dark:
        faults.append("Gauge1 shows no percentage text")
    elif not all(abs(x - (left + right) / 2) < 16 and abs(y - (top + bottom) / 2) < 10 for x, y in dark):
        faults.append("Gauge1's percentage text is not alone in its middle")

    for name, rect in GAPS.items():
        stray = [(x, y) for x, y, p in img.pixels(*rect) if not near(p, background)]
        if stray:
            faults.append(f"{name}: {len(stray)} pixels other than the background "
                          f"between x {rect[0]}-{rect[2] - 1}, y {rect[1]}-{rect[3] - 1}, "
                          f"first at {stray[0]}")
    return faults


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "changed":
        for name in changed(Image(sys.argv[2]), Image(sys.argv[3])):
            print(name)
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "layout":
        faults = layout(Image(sys.argv[2]))
        for f in faults:
            print(f)
        return 1 if faults else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

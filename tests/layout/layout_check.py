#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The house's floors, read from the code's own includes.

Every C++ file of the program is a unit (a header and its source are one);
every folder is a room. An include that runs round in a circle, between
units or between rooms, is a fault; so is an include that reaches into a
room of the sound layer by the path of its folder instead of the room's
own name ("mmsystem/volume/Mixer.h" for "volume/Mixer.h"), which would
walk past the floors the build enforces.

  layout_check.py [SOURCE_ROOT]          check; exit 1 naming each fault
  layout_check.py --floors [SOURCE_ROOT] print the rooms floor by floor
"""
import os
import re
import sys

PARTS = ("platform", "monitor", "ui", "app")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(root):
    for part in PARTS:
        for folder, _, names in os.walk(os.path.join(root, part)):
            for name in sorted(names):
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(folder, name), root)


def rooms_of_sound_layer(root):
    base = os.path.join(root, "platform", "mmsystem")
    return {d for d in os.listdir(base) if os.path.isdir(os.path.join(base, d))}


def resolve(root, path, spelled, rooms):
    here = os.path.dirname(path)
    first = spelled.split("/")[0]
    candidates = [os.path.join(here, spelled)]
    if first in rooms:
        candidates.append(os.path.join("platform", "mmsystem", spelled))
    candidates += [os.path.join("platform", spelled), spelled]
    for c in candidates:
        c = os.path.normpath(c)
        if os.path.isfile(os.path.join(root, c)):
            return c
    return None


def unit(path):
    return os.path.splitext(path)[0]


def circles(graph):
    """Strongly connected parts of more than one node, or with a self-loop."""
    index, low, stack, on, found, counter = {}, {}, [], set(), [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1 or v in graph.get(v, ()):
                found.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def floors(graph):
    level = {}

    def of(v, seen=()):
        if v in level:
            return level[v]
        below = [of(w, seen + (v,)) for w in graph.get(v, ()) if w != v and w not in seen]
        level[v] = 1 + max(below, default=0)
        return level[v]

    for v in graph:
        of(v)
    return level


def main(argv):
    show = "--floors" in argv
    args = [a for a in argv if a != "--floors"]
    root = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), "..", ".."))
    rooms = rooms_of_sound_layer(root)
    units, folders, faults = {}, {}, []
    for path in sources(root):
        u = unit(path)
        units.setdefault(u, set())
        folders.setdefault(os.path.dirname(path), set())
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = f.read()
        for spelled in INCLUDE.findall(text):
            parts = spelled.split("/")
            if len(parts) > 2 and parts[0] == "mmsystem" and parts[1] in rooms:
                faults.append(f'{path}: includes "{spelled}" by its folder; the room is "{"/".join(parts[1:])}"')
            target = resolve(root, path, spelled, rooms)
            if target is None or target == path:
                continue
            tu = unit(target)
            if tu != u:
                units[u].add(tu)
            a, b = os.path.dirname(path), os.path.dirname(target)
            if a != b:
                folders[a].add(b)
    for part in circles(units):
        faults.append("units include each other in a circle: " + " -> ".join(part))
    for part in circles(folders):
        faults.append("folders include each other in a circle: " + " -> ".join(part))
    if show:
        level = floors(folders)
        for n in sorted(set(level.values()), reverse=True):
            names = sorted(f for f, k in level.items() if k == n)
            print(f"floor {n}: " + ", ".join(names))
            for f in names:
                below = sorted(folders[f])
                if below:
                    print(f"    {f} -> " + ", ".join(below))
    for fault in faults:
        print(fault)
    if not show:
        print(f"{len(units)} units in {len(folders)} folders: "
              + ("no circle" if not faults else f"{len(faults)} fault(s)"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Reads the program's window through the accessibility bus, as a screen
reader does (AT-SPI through pyatspi).

  a11y_probe.py PID tree DOMAIN
      the window's controls: roles, names and values; prints what differs
  a11y_probe.py PID wait NAME VALUE SECONDS
      waits until the control named NAME reports VALUE
  a11y_probe.py PID focus NAME SECONDS
      gives the control named NAME the focus; every object a screen reader
      is told has the focus must be a named control of the window, and the
      last one that control
  a11y_probe.py PID activate NAME
      the control named NAME must be a link that takes the focus, with an
      action "activate", which is done
  a11y_probe.py PID focused NAME ROLE SECONDS
      waits until the control with the focus is NAME, of role ROLE
  a11y_probe.py PID labelled NAME CAPTION
      the control named NAME must be labelled by the label CAPTION, and
      that label be its label
Exit status 0 when everything holds, 1 otherwise.
"""
import sys
import time

import pyatspi

SPIN_BUTTONS = [("Порог микрофона %", 50), ("Уменьшение громкости %", 80),
                ("Задержка *100 мс", 20), ("Порог на запись", 50),
                ("размер файла в секундах", 10)]
LABELS = ["Микрофон      Выход", "Порог микрофона %", "Уменьшение громкости %",
          "Задержка *100 мс", "Порог на запись", "Зафиксированно превышений",
          "размер файла в секундах"]


def find_app(pid, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            try:
                if app is not None and app.get_process_id() == pid and app.childCount > 0:
                    return app
            except Exception:
                pass
        time.sleep(0.2)
    sys.exit("the program never showed on the accessibility bus")


def controls(app):
    """Every object below the window, as (role name, name, value or None)."""
    found = []

    def walk(acc):
        for child in acc:
            if child is None:
                continue
            try:
                value = child.queryValue().currentValue
            except NotImplementedError:
                value = None
            found.append((child.getRoleName(), child.name, value, child))
            walk(child)

    for window in app:
        walk(window)
    return found


def check_tree(pid, domain):
    app = find_app(pid)
    windows = [(w.getRoleName(), w.name) for w in app]
    faults = []
    if windows != [("frame", "звуколов ver 1.0")]:
        faults.append(f"windows are {windows}, not one frame named after the caption")
    found = controls(app)
    by_name = {}
    for role, name, value, _ in found:
        by_name.setdefault(name, []).append((role, value))
    expected = [(name, "spin button", value) for name, value in SPIN_BUTTONS]
    expected += [("Микрофон", "progress bar", 0), ("старт", "push button", None),
                 ("стоп", "push button", None), (domain, "link", None), ("режим ожидания", "label", None),
                 ("0", "label", None)]
    expected += [(name, "label", None) for name in LABELS]
    for name, role, value in expected:
        roles = by_name.get(name, [])
        if not any(r == role and (value is None or v == value) for r, v in roles):
            faults.append(f"no {role} named \"{name}\"" + (f" reading {value}" if value is not None else "") +
                          f" (found {roles or 'nothing by that name'})")
    sliders = [(name, value) for role, name, value, _ in found if role == "slider"]
    if len(sliders) != 1 or sliders[0][0] != "Выход":
        faults.append(f"sliders are {sliders}, not one named \"Выход\"")
    # Nothing unnamed, nothing hidden, no bare text field: the hidden
    # file-name field and the parts of the spin fields stay out of sight.
    for role, name, value, acc in found:
        if not name:
            faults.append(f"an unnamed {role}")
        if not acc.getState().contains(pyatspi.STATE_VISIBLE):
            faults.append(f"a hidden {role} \"{name}\" is listed")
        if role in ("text", "filler"):
            faults.append(f"a {role} \"{name}\" is listed")
    for fault in faults:
        print("  " + fault)
    return not faults


def wait_value(pid, name, value, seconds):
    app = find_app(pid)
    end = time.monotonic() + seconds
    last = None
    while True:
        for _, n, v, _ in controls(app):
            if n == name:
                last = v
        if last is not None and round(last) == value:
            return True
        if time.monotonic() >= end:
            print(f"  \"{name}\" reports {last}, not {value}")
            return False
        time.sleep(0.1)


def focus(pid, name, seconds):
    from gi.repository import GLib

    app = find_app(pid)
    targets = [acc for role, n, _, acc in controls(app) if n == name and role != "label"]
    if not targets:
        print(f"  no control named \"{name}\"")
        return False
    told = []
    quiet = []

    def stop():
        pyatspi.Registry.stop()
        return False

    def on_focus(event):
        if event.detail1 != 1:
            return
        told.append((event.source.getRoleName(), event.source.name))
        # Whatever comes after within half a second would be heard last.
        for source in quiet:
            GLib.source_remove(source)
        quiet[:] = [GLib.timeout_add(500, stop)]

    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    GLib.timeout_add(100, lambda: targets[0].queryComponent().grabFocus() and False)
    GLib.timeout_add(int(seconds * 1000), stop)
    pyatspi.Registry.start()
    role = targets[0].getRoleName()
    shown = {(r, n) for r, n, _, _ in controls(app)}
    stray = [t for t in told if not t[1] or t not in shown]
    if not told or told[-1] != (role, name) or stray:
        print(f"  focus told to a screen reader: {told}; last should be {role} \"{name}\"" +
              (f"; not named controls of the window: {stray}" if stray else ""))
        return False
    return True


def activate(pid, name):
    app = find_app(pid)
    found = [(role, acc) for role, n, _, acc in controls(app) if n == name]
    if [role for role, _ in found] != ["link"]:
        print(f"  \"{name}\" is {[role for role, _ in found] or 'not there'}, not one link")
        return False
    acc = found[0][1]
    if not acc.getState().contains(pyatspi.STATE_FOCUSABLE):
        print(f"  the link \"{name}\" cannot take the focus: it is out of reach of the keyboard")
        return False
    try:
        action = acc.queryAction()
    except NotImplementedError:
        print(f"  the link \"{name}\" has no actions")
        return False
    names = [action.getName(i) for i in range(action.nActions)]
    if "activate" not in names:
        print(f"  the link \"{name}\" has the actions {names}, no \"activate\"")
        return False
    return bool(action.doAction(names.index("activate")))


def focused(pid, name, role, seconds):
    app = find_app(pid)
    end = time.monotonic() + seconds
    while True:
        have = [(r, n) for r, n, _, acc in controls(app) if acc.getState().contains(pyatspi.STATE_FOCUSED)]
        if have == [(role, name)]:
            return True
        if time.monotonic() >= end:
            print(f"  the focus is on {have or 'nothing'}, not the {role} \"{name}\"")
            return False
        time.sleep(0.1)


def labelled(pid, name, caption):
    app = find_app(pid)
    found = [acc for _, n, _, acc in controls(app) if n == name]
    labels = [acc for role, n, _, acc in controls(app) if n == caption and role == "label"]
    if len(found) != 1 or len(labels) != 1:
        print(f"  {len(found)} controls named \"{name}\", {len(labels)} labels \"{caption}\"")
        return False

    def targets(acc, relation_type):
        return [(t.getRoleName(), t.name) for r in acc.getRelationSet() if r.getRelationType() == relation_type
                for t in (r.getTarget(i) for i in range(r.getNTargets()))]

    by = targets(found[0], pyatspi.RELATION_LABELLED_BY)
    label_for = targets(labels[0], pyatspi.RELATION_LABEL_FOR)
    ok = ("label", caption) in by and (found[0].getRoleName(), name) in label_for
    if not ok:
        print(f"  \"{name}\" is labelled by {by}; \"{caption}\" labels {label_for}")
    return ok


def main():
    pid, what = int(sys.argv[1]), sys.argv[2]
    if what == "tree":
        ok = check_tree(pid, sys.argv[3])
    elif what == "wait":
        ok = wait_value(pid, sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif what == "focus":
        ok = focus(pid, sys.argv[3], float(sys.argv[4]))
    elif what == "activate":
        ok = activate(pid, sys.argv[3])
    elif what == "focused":
        ok = focused(pid, sys.argv[3], sys.argv[4], float(sys.argv[5]))
    elif what == "labelled":
        ok = labelled(pid, sys.argv[3], sys.argv[4])
    else:
        sys.exit(__doc__)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

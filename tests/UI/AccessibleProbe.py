#!/usr/bin/python3
"""Waits, as a screen reader would read the program, for one element:

  AccessibleProbe.py SECONDS row NAME TEXT      a list item named NAME (any, when empty) whose
                                              description holds TEXT
  AccessibleProbe.py SECONDS enabled NAME       an enabled push button named NAME
  AccessibleProbe.py SECONDS action NAME ACTION a showing element named NAME (any, when empty)
                                              that offers the action ACTION; tells where its
                                              middle is on the screen
  AccessibleProbe.py SECONDS role NAME ROLE     a showing element named NAME whose role reads ROLE
                                              ("combo box", "radio button", ...)

Prints what it last read of the element; exits 0 once it is there, 1 at the time-out."""
import sys
import time

import pyatspi

seconds, kind, name = float(sys.argv[1]), sys.argv[2], sys.argv[3]
text = sys.argv[4] if len(sys.argv) > 4 else ""


def wanted(element):
    if element is None:
        return False
    role = element.getRole()
    if kind == "row":
        # With no name, the row is told by its description alone.
        return (role in (pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_TABLE_CELL) and (not name or element.name == name)
                and arrived(element))
    if kind == "action" and not name:
        return element.getState().contains(pyatspi.STATE_SHOWING) and text in actions(element)
    if kind in ("action", "role"):
        return element.name == name and element.getState().contains(pyatspi.STATE_SHOWING)
    return role == pyatspi.ROLE_PUSH_BUTTON and element.name == name


def actions(element):
    try:
        offered = element.queryAction()
    except NotImplementedError:
        return []
    return [offered.getName(i) for i in range(offered.nActions)]


def middle(element):
    try:
        box = element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        return ""
    return " at %d %d" % (box.x + box.width // 2, box.y + box.height // 2)


def arrived(element):
    if kind == "row":
        return text in (element.description or "")
    if kind == "action":
        return text in actions(element)
    if kind == "role":
        return element.getRoleName() == text
    return element.getState().contains(pyatspi.STATE_ENABLED)


def find():
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        try:
            found = pyatspi.findDescendant(app, wanted)
        except Exception:
            found = None
        if found is not None:
            return found
    return None


last = "nothing named " + (name or "anything")
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        element = find()
        if element is not None:
            last = ("actions: " + ", ".join(actions(element)) + middle(element) if kind == "action"
                    else "role: " + element.getRoleName() if kind == "role"
                    else "description: " + (element.description or ""))
            if arrived(element):
                print("FOUND", last, flush=True)
                sys.exit(0)
    except Exception as error:  # the element went while it was read
        last = str(error)
    time.sleep(0.2)
print("MISSING", last, flush=True)
sys.exit(1)

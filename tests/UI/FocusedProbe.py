#!/usr/bin/python3
"""Asks, as a screen reader does when it looks, which element has the focus:

  FocusedProbe.py

Reads one line from its input for each question and answers with one line:
"FOCUSED <role>\t<name>\t<description>\t<x> <y> <width> <height>" for the
deepest focused element in the program's active window, "NOWINDOW" when the
program shows no active window, "NOFOCUS" when nothing in it has the focus.
Prints "READY" once the program is on the accessibility bus. Nothing is
cached: every answer is read from the program at the moment it is asked."""
import sys
import time

import pyatspi
from gi.repository import Atspi


def showing(element):
    try:
        return element.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def focused(element):
    try:
        return element.getState().contains(pyatspi.STATE_FOCUSED)
    except Exception:
        return False


def children(element):
    try:
        return [child for child in element if child is not None]
    except Exception:
        return []


def focusable(element):
    try:
        return element.getState().contains(pyatspi.STATE_FOCUSABLE)
    except Exception:
        return False


def focused_elements(element, found, depth=0):
    """Every showing focused element under `element`, with its parent and depth."""
    if depth > 40:
        return
    for child in children(element):
        if not showing(child):
            continue
        if focused(child):
            found.append((child, element, depth))
        focused_elements(child, found, depth + 1)


def keyboard_focus(window):
    """The element that has the keyboard: the deepest focused one (a row of the
    list whose keyboard widget has the focus), passing over an item that only
    marks itself current inside a control that does not have the keyboard (the
    current tab of a tab bar)."""
    found = []
    focused_elements(window, found)
    held = [entry for entry in found if not (focusable(entry[1]) and not focused(entry[1]))] or found
    if not held:
        return None
    return max(reversed(held), key=lambda entry: entry[2])[0]


def applications():
    desktop = pyatspi.Registry.getDesktop(0)
    found = []
    for app in children(desktop):
        app.set_cache_mask(Atspi.Cache.NONE)
        found.append(app)
    return found


def active_windows():
    windows = []
    for app in applications():
        for window in children(app):
            try:
                if window.getState().contains(pyatspi.STATE_ACTIVE):
                    windows.append(window)
            except Exception:
                pass
    return windows


def told(element):
    said = [element.getRoleName(), element.name or "", element.description or ""]
    try:
        box = element.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        said.append("%d %d %d %d" % (box.x, box.y, box.width, box.height))
    except NotImplementedError:
        said.append("")
    return "\t".join(text.replace("\n", " ").replace("\t", " ") for text in said)


pyatspi.Registry.getDesktop(0).set_cache_mask(Atspi.Cache.NONE)
while not any(children(app) for app in applications()):
    Atspi.Accessible.clear_cache(pyatspi.Registry.getDesktop(0))
    time.sleep(0.2)
print("READY", flush=True)
for line in sys.stdin:
    answer = "NOFOCUS"
    try:
        windows = active_windows()
        if not windows:
            answer = "NOWINDOW"
        for window in windows:
            element = keyboard_focus(window)
            if element is not None:
                answer = "FOCUSED " + told(element)
                break
    except Exception as error:  # the element went while it was read
        answer = "GONE " + str(error).replace("\n", " ")
    print(answer, flush=True)

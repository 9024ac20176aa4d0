#!/usr/bin/python3
"""Drives the game view through the accessibility bus, as a screen reader would.

Prints one line per finding; the test process answers "LISTENING" by lowering the
craft's energy. Every wait has a time-out; any failure exits non-zero."""
import sys
import time

import pyatspi
from gi.repository import GLib

LABEL = sys.argv[1]


def say(*words):
    print(*words, flush=True)


def fail(why):
    say("FAIL", why)
    sys.exit(1)


def wait_for(check, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = check()
        if found:
            return found
        time.sleep(0.1)
    return check()


def find_view():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        try:
            hit = pyatspi.findDescendant(app, lambda a: a is not None and a.name == LABEL)
        except Exception:
            hit = None
        if hit is not None:
            return hit
    return None


view = wait_for(find_view, 30)
if view is None:
    fail("no element named " + LABEL)
say("ROLE", view.getRoleName())
say("DESCRIPTION", view.description)
value = view.queryValue()
say("ENERGY", int(round(value.currentValue)))
say("VALUE", view.queryText().getText(0, -1))

actions = view.queryAction()


def action_names():
    return [actions.getName(i) for i in range(actions.nActions)]


def run_action(name):
    names = action_names()
    if name not in names:
        fail("no action %s in %s" % (name, names))
    actions.doAction(names.index(name))


say("ACTIONS", "|".join(action_names()))
pause, restart, leave = action_names()[:3]
run_action(pause)
resume = wait_for(lambda: action_names()[0] if action_names()[0] != pause else None, 10)
if not resume:
    fail("pause did not turn into resume")
say("PAUSED", resume)
run_action(resume)
if not wait_for(lambda: action_names()[0] == pause, 10):
    fail("resume did not turn back into pause")
say("RESUMED")

announced = []


def on_value(event):
    if event.source == view:
        announced.append(event.type)
        pyatspi.Registry.stop()


pyatspi.Registry.registerEventListener(on_value, "object:property-change:accessible-value")
GLib.timeout_add_seconds(15, lambda: pyatspi.Registry.stop() or False)
GLib.timeout_add(300, lambda: say("LISTENING") or False)
pyatspi.Registry.start()
if not announced:
    fail("no value change announced")
say("ANNOUNCED", int(round(view.queryValue().currentValue)))
say("STATUS", view.queryText().getText(0, -1))

run_action(restart)
if not wait_for(lambda: int(round(view.queryValue().currentValue)) == 100, 10):
    fail("restart did not refill the energy")
say("RESTARTED")
run_action(leave)
say("EXITED")

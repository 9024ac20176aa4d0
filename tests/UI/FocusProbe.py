#!/usr/bin/python3
"""Listens, as a screen reader does, for the program's focus moves:

  FocusProbe.py SECONDS

Prints "LISTENING" once it listens, then one line for every element that
takes the focus, "FOCUS <role>\t<name>\t<description>", until SECONDS have
passed."""
import sys

import pyatspi
from gi.repository import GLib

seconds = float(sys.argv[1])


def focused(event):
    if event.detail1 != 1:
        return
    try:
        source = event.source
        said = [source.getRoleName(), source.name or "", source.description or ""]
    except Exception:  # the element went while it was read
        return
    print("FOCUS " + "\t".join(text.replace("\n", " ").replace("\t", " ") for text in said), flush=True)


pyatspi.Registry.registerEventListener(focused, "object:state-changed:focused")
GLib.timeout_add(int(seconds * 1000), lambda: pyatspi.Registry.stop())
print("LISTENING", flush=True)
pyatspi.Registry.start()

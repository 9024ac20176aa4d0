#!/usr/bin/python3
# A GTK window whose whole area is a drag source offering the given files as
# text/uri-list, for checking drops that come from another toolkit.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(path, None) for path in sys.argv[1:]]

window = Gtk.Window(title="uri-drag-source")
window.set_default_size(200, 200)
window.move(1200, 100)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()


def on_data(_widget, _context, data, _info, _time):
    data.set_uris(uris)


box.connect("drag-data-get", on_data)
window.connect("destroy", Gtk.main_quit)
window.show_all()
# Ends itself should the test forget it.
GLib.timeout_add_seconds(60, Gtk.main_quit)
Gtk.main()

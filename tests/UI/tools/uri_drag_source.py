#!/usr/bin/python3
# A GTK window whose whole area is a drag source offering the given files as
# text/uri-list, or with --text a text of our own as plain text, for checking
# drops that come from another toolkit.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

text = sys.argv[2] if len(sys.argv) > 2 and sys.argv[1] == "--text" else None
uris = [] if text is not None else [GLib.filename_to_uri(path, None) for path in sys.argv[1:]]

window = Gtk.Window(title="uri-drag-source")
window.set_default_size(200, 200)
window.move(1200, 100)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
if text is None:
    box.drag_source_add_uri_targets()
else:
    box.drag_source_add_text_targets()


def on_data(_widget, _context, data, _info, _time):
    if text is None:
        data.set_uris(uris)
    else:
        data.set_text(text, -1)


box.connect("drag-data-get", on_data)
window.connect("destroy", Gtk.main_quit)
window.show_all()
# Ends itself should the test forget it.
GLib.timeout_add_seconds(60, Gtk.main_quit)
Gtk.main()

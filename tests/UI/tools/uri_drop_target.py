#!/usr/bin/python3
# A GTK window whose whole area takes drops of text/uri-list and prints each
# received URI as "URI:<uri>", then "END", for checking drags that leave the
# program for another toolkit.
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

window = Gtk.Window(title="uri-drop-target")
window.set_default_size(300, 300)
window.move(900, 100)
area = Gtk.EventBox()
area.add(Gtk.Label(label="drop here"))
window.add(area)
area.drag_dest_set(Gtk.DestDefaults.ALL, [], Gdk.DragAction.COPY)
area.drag_dest_add_uri_targets()


def on_data(_widget, _context, _x, _y, data, _info, _time):
    for uri in data.get_uris():
        print("URI:" + uri, flush=True)
    print("END", flush=True)


area.connect("drag-data-received", on_data)
window.connect("destroy", Gtk.main_quit)
window.show_all()
# Ends itself should the test forget it.
GLib.timeout_add_seconds(90, Gtk.main_quit)
Gtk.main()

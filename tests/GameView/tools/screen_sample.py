#!/usr/bin/env python3
"""Prints the mean red, green and blue of a rectangle of the X screen: x y width height."""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

x, y, width, height = (int(v) for v in sys.argv[1:5])
root = Gdk.get_default_root_window()
pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
data = pixbuf.get_pixels()
channels = pixbuf.get_n_channels()
stride = pixbuf.get_rowstride()
sums = [0, 0, 0]
for row in range(height):
    base = row * stride
    for column in range(width):
        at = base + column * channels
        for c in range(3):
            sums[c] += data[at + c]
count = width * height
print(" ".join(f"{s / count:.2f}" for s in sums))

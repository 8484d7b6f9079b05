#!/usr/bin/env python3
# A GTK 3 text field for the desktop tests: an entry ("line") or a text view ("text"), whose whole
# text is written to the file named second after every change, and which has the focus at start.
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def save(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    kind, path = sys.argv[1], sys.argv[2]
    window = Gtk.Window(title="gtarget " + kind)
    window.set_default_size(600, 300)
    window.connect("destroy", Gtk.main_quit)
    if kind == "line":
        field = Gtk.Entry()
        field.connect("changed", lambda e: save(path, e.get_text()))
    else:
        field = Gtk.TextView()
        buffer = field.get_buffer()
        buffer.connect("changed", lambda b: save(path, b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
    window.add(field)
    save(path, "")
    window.show_all()
    field.grab_focus()
    Gtk.main()


main()

"""A text editor window for the end-to-end tests: a GTK text view whose text is written to a file on
every change, so a test reads exactly what a user would see in it.

    textfield.py TITLE OUTPUT [entry]
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

title, output = sys.argv[1], sys.argv[2]
kind = sys.argv[3] if len(sys.argv) > 3 else "view"


def save(text):
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    import os
    os.replace(output + ".tmp", output)


window = Gtk.Window(title=title)
window.set_default_size(600, 300)
window.move(60, 420)
if kind == "entry":
    field = Gtk.Entry()
    field.connect("changed", lambda e: save(e.get_text()))
else:
    field = Gtk.TextView()
    buffer = field.get_buffer()
    buffer.connect("changed", lambda b: save(b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
window.add(field)
window.connect("destroy", Gtk.main_quit)
save("")
window.show_all()
field.grab_focus()
Gtk.main()

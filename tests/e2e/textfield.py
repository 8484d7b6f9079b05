"""A text editor window for the end-to-end tests: a GTK text view whose text is written to a file on
every change, so a test reads exactly what a user would see in it. Where the field draws its caret
goes to the same name with ".caret" appended, as "x y height" in screen pixels (top-left origin), so a
test can tell where the program should put things that follow the caret.

    textfield.py TITLE OUTPUT [view|entry] [TEXT] [TITLE2 OUTPUT2]

TEXT is there when the window opens, with the caret after it. With TITLE2 and OUTPUT2 the same process
opens a second window of the same kind, empty, as an application with two documents open does.
"""

import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk, Pango  # noqa: E402

title, output = sys.argv[1], sys.argv[2]
kind = sys.argv[3] if len(sys.argv) > 3 else "view"
initial = sys.argv[4] if len(sys.argv) > 4 else ""
second = (sys.argv[5], sys.argv[6]) if len(sys.argv) > 6 else None


def save(path, text):
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def on_screen(field, x, y):
    top = field.get_toplevel()
    wx, wy = field.translate_coordinates(top, x, y)
    origin = top.get_window().get_origin()
    return origin[-2] + wx, origin[-1] + wy


def caret(field):
    if kind == "entry":
        text = field.get_text()
        index = field.text_index_to_layout_index(len(text[:field.get_position()].encode()))
        strong, _ = field.get_layout().get_cursor_pos(index)
        ox, oy = field.get_layout_offsets()
        x, y = on_screen(field, ox + strong.x // Pango.SCALE, oy + strong.y // Pango.SCALE)
        return x, y, strong.height // Pango.SCALE
    buffer = field.get_buffer()
    rect = field.get_iter_location(buffer.get_iter_at_mark(buffer.get_insert()))
    wx, wy = field.buffer_to_window_coords(Gtk.TextWindowType.WIDGET, rect.x, rect.y)
    x, y = on_screen(field, wx, wy)
    return x, y, rect.height


if kind == "entry":
    # The caret stays after the text when the window gets the focus, instead of selecting it all.
    Gtk.Settings.get_default().set_property("gtk-entry-select-on-focus", False)

windows = []


def open_window(title, output, initial, x, y):
    window = Gtk.Window(title=title)
    window.set_default_size(600, 300)
    window.move(x, y)
    if kind == "entry":
        field = Gtk.Entry()
        field.set_text(initial)
        field.set_position(-1)
        field.connect("changed", lambda e: save(output, e.get_text()))
    else:
        field = Gtk.TextView()
        buffer = field.get_buffer()
        buffer.set_text(initial)
        buffer.place_cursor(buffer.get_end_iter())
        buffer.connect("changed", lambda b: save(output, b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
    window.add(field)
    window.connect("destroy", lambda w: windows.remove(w) or (windows or Gtk.main_quit()))
    save(output, initial)
    window.show_all()
    field.grab_focus()
    windows.append(window)
    last = [None]

    def report():
        if field.get_realized():
            now = "%d %d %d" % caret(field)
            if now != last[0]:
                last[0] = now
                save(output + ".caret", now)
        return True

    GLib.timeout_add(30, report)


if second:
    open_window(second[0], second[1], "", 700, 420)
open_window(title, output, initial, 60, 420)
Gtk.main()

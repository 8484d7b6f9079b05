#!/usr/bin/env python3
# A GTK 3 text field for the desktop tests: an entry ("line") or a text view ("text"), whose whole
# text is written to the file named second after changes (once the keys queued so far are handled,
# so a burst of keys costs one write), and which has the focus at start (the file appears once it has).
# Where the field draws its caret (screen coordinates) and its selection (UTF-16 units) go to the
# same name with ".caret" appended: "x y width height start end".
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk, Pango  # noqa: E402


def save(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def utf16(text, index):
    return len(text[:index].encode("utf-16-le")) // 2


def on_screen(field, x, y):
    top = field.get_toplevel()
    wx, wy = field.translate_coordinates(top, x, y)
    origin = top.get_window().get_origin()
    return origin[-2] + wx, origin[-1] + wy


def caret(field):
    if isinstance(field, Gtk.Entry):
        text = field.get_text()
        position = field.get_position()
        bounds = field.get_selection_bounds()
        start, end = bounds if bounds else (position, position)
        index = field.text_index_to_layout_index(len(text[:position].encode()))
        strong, _ = field.get_layout().get_cursor_pos(index)
        ox, oy = field.get_layout_offsets()
        x, y = on_screen(field, ox + strong.x // Pango.SCALE, oy + strong.y // Pango.SCALE)
        height = strong.height // Pango.SCALE
    else:
        buffer = field.get_buffer()
        text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
        bounds = buffer.get_selection_bounds()
        insert = buffer.get_iter_at_mark(buffer.get_insert())
        start, end = (bounds[0].get_offset(), bounds[1].get_offset()) if bounds else (insert.get_offset(),) * 2
        rect = field.get_iter_location(insert)
        wx, wy = field.buffer_to_window_coords(Gtk.TextWindowType.WIDGET, rect.x, rect.y)
        x, y = on_screen(field, wx, wy)
        height = rect.height
    return "%d %d 0 %d %d %d" % (x, y, height, utf16(text, start), utf16(text, end))


def main():
    kind, path = sys.argv[1], sys.argv[2]
    window = Gtk.Window(title="gtarget " + kind)
    window.set_default_size(600, 300)
    window.connect("destroy", Gtk.main_quit)
    pending = [False]

    def save_soon(text_of):
        def write():
            pending[0] = False
            save(path, text_of())
            return False

        if not pending[0]:
            pending[0] = True
            GLib.idle_add(write)

    if kind == "line":
        field = Gtk.Entry()
        field.connect("changed", lambda e: save_soon(e.get_text))
    else:
        field = Gtk.TextView()
        buffer = field.get_buffer()
        buffer.connect(
            "changed",
            lambda b: save_soon(lambda: b.get_text(b.get_start_iter(), b.get_end_iter(), True)))
    window.add(field)
    window.show_all()
    field.grab_focus()

    # The file appears once keys reach the field: keys sent before the window has the focus are lost.
    # After two seconds without the focus it appears all the same, and the log says so.
    started = GLib.get_monotonic_time()

    def ready():
        focused = window.is_active() and field.has_focus()
        if not focused and GLib.get_monotonic_time() - started < 2000000:
            return True
        if not focused:
            print("gtarget: no focus after 2 s", file=sys.stderr)
        save(path, "")
        return False

    GLib.timeout_add(10, ready)
    last = [None]

    def report():
        now = caret(field)
        if now != last[0]:
            last[0] = now
            save(path + ".caret", now)
        return True

    GLib.timeout_add(30, report)
    Gtk.main()


main()

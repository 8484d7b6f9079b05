"""A file-manager-like window for the end-to-end tests: one file shown as a button that can be
dragged elsewhere as a file URI, the way file managers offer it.

    dragsource.py TITLE FILE
"""

import sys
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

title, path = sys.argv[1], Path(sys.argv[2]).resolve()

window = Gtk.Window(title=title)
window.set_default_size(240, 120)
window.move(40, 40)
button = Gtk.Button(label=path.name)
button.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
button.drag_source_add_uri_targets()


def data_get(widget, context, selection, info, time):
    selection.set_uris([path.as_uri()])


button.connect("drag-data-get", data_get)
window.add(button)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()

# A GTK drag source for the drag-watch tests: a 300x300 window at the top left whose whole area
# starts a drag of one file. "few" offers only text/uri-list (GTK then sets no type list on its
# window); "many" adds GTK's plain-text targets. Prints "ready" once the window is on screen.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

window = Gtk.Window(title="drag source")
window.set_default_size(300, 300)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)

targets = Gtk.TargetList.new([])
targets.add_uri_targets(0)
if sys.argv[1:] == ["many"]:
    targets.add_text_targets(1)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_set_target_list(targets)


def data_get(_widget, _context, selection, info, _time):
    if info == 0:
        selection.set_uris(["file:///tmp/dragged.txt"])
    else:
        selection.set_text("dragged text", -1)


def mapped(*_):
    print("ready", flush=True)
    return False


box.connect("drag-data-get", data_get)
window.connect("map-event", mapped)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()

"""Prints what an application's windows say on the accessibility bus: one line per accessible object
that has a name or text, as "role: text". Run with the desktop's session bus in the environment.

    accessible_text.py APPLICATION-NAME-SUBSTRING
"""

import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

wanted = sys.argv[1].lower()
Atspi.set_timeout(2000, 5000)


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        text = ""
        if node.get_text_iface() is not None:
            text = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)) or ""
        for said in {name, text}:
            if said.strip():
                print(f"{role}: {said}")
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1)
    except gi.repository.GLib.Error:
        return


desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is not None and wanted in (app.get_name() or "").lower():
        walk(app)

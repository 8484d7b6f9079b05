"""The README's first command as a new user meets it: `./scripts/run` from the checkout on a desktop of
its own (X server, window manager, session bus, unlocked keyring, sound server, tray host), with no
service running. The script starts the local service and the program; the user signs in through the
sign-in window, which creates the service's account; TERM to the script ends both and leaves nothing
behind.
"""

import os
import signal
import sqlite3
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from desktop import BUILD, ROOT, Desktop, wait_until  # noqa: E402
from test_e2e import sign_in  # noqa: E402


def processes_in_session(sid):
    """The processes of session `sid` still alive (zombies are gone for good)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        state, session = fields[0], int(fields[3])
        if session == sid and state != "Z":
            found.append(int(entry.name))
    return found


class FirstRun(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop("first-run", llm=False).start(service=False)
        self.script = None

    def tearDown(self):
        if self.script and self.script.poll() is None:
            os.killpg(self.script.pid, signal.SIGKILL)
            self.script.wait(10)
        self.desktop.close()

    def test_the_run_script_starts_the_service_and_the_program_and_term_ends_both(self):
        d = self.desktop
        # The build CI made for the tests stands in for the optimised one: same sources, same paths.
        preset = BUILD.name
        self.script = d.spawn("program", [str(ROOT / "scripts" / "run")], QV_PRESET=preset,
                              QT_QPA_PLATFORM="xcb")
        # Its first start builds nothing new, but it checks the build.
        sign_in(d, "first-run", seconds=300)
        self.assertIsNone(self.script.poll(), "the script ended:\n" + d.program_log())
        database = d.root / "data" / "quorvane-voice-service" / "service.sqlite3"
        self.assertTrue(database.is_file(), "the service kept no database where the README says")
        with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
            self.assertEqual(db.execute("select count(*) from account").fetchone()[0], 1)

        # Both programs run from the build folder, children of the script.
        sid = self.script.pid
        running = processes_in_session(sid)
        commands = {pid: Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0].decode() for pid in running}
        names = sorted(Path(c).name for c in commands.values())
        self.assertIn("quorvane-voice", names)
        self.assertIn("quorvane-voice-service", names)

        # A person's `kill`: TERM to the script alone.
        start = time.monotonic()
        self.script.send_signal(signal.SIGTERM)
        code = self.script.wait(30)
        ended = wait_until(lambda: not processes_in_session(sid), 30)
        took = time.monotonic() - start
        print(f"TERM to the script: everything ended in {took:.2f} s", file=sys.stderr)
        self.assertTrue(ended, f"left behind: {processes_in_session(sid)}")
        self.assertEqual(code, 143)
        self.assertLess(took, 2.0, "ending took too long")


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""A desktop of the test's own, as a user's session has it.

Each `Desktop` brings up, in private folders: an X server with a window manager, a session bus (with
the accessibility bus started on demand), an unlocked keyring, a sound server whose default source
is a virtual microphone fed by a null sink, a tray host, the local service, a fake language model,
and the real program. Keys go in through XTest (xdotool), speech through the sound server.
"""

import contextlib
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QV_E2E_BUILD", ROOT / "build" / "ci"))
ARTIFACTS = Path(os.environ.get("QV_E2E_ARTIFACTS", BUILD / "e2e"))
HERE = Path(__file__).resolve().parent


def find_program(name):
    """Every program is built at the top of its build folder (the test programs under tests/)."""
    for candidate in [BUILD / name, BUILD / "tests" / name]:
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    raise FileNotFoundError(f"{name} is not built in {BUILD}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, seconds=10.0, step=0.05):
    end = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            return value
        time.sleep(step)


# Lines the program may write to stderr in a healthy run: the desktop's own libraries talk.
ALLOWED_STDERR = [
    r"^$",
    r"^QStandardPaths: ",
    r"^Qt: Session management error",
    r"qt\.qpa\.",
    r"^Fontconfig ",
]

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


class TrayHost:
    """A StatusNotifierWatcher with one host, as KDE's panel and GNOME's AppIndicator extension run it."""

    def __init__(self, address):
        self.items = []  # (bus name, object path)
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        ready = threading.Event()

        def run():
            self.context.push_thread_default()
            self.bus = Gio.DBusConnection.new_for_address_sync(
                address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None,
                None,
            )
            info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            self.bus.register_object("/StatusNotifierWatcher", info, self._call, self._get, None)
            Gio.bus_own_name_on_connection(self.bus, "org.kde.StatusNotifierWatcher", 0, None, None)
            ready.set()
            self.loop.run()
            self.context.pop_thread_default()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        ready.wait(10)

    def _call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            self.items.append((sender, service if service.startswith("/") else "/StatusNotifierItem"))
        invocation.return_value(None)

    def _get(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", [s + p for s, p in self.items])
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    def _layout(self):
        sender = self.items[-1][0]
        reply = self.bus.call_sync(
            sender, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), None, 0, 5000, None)
        return sender, reply.unpack()[1]

    def click(self, label):
        """Chooses the newest tray item's menu line `label` (top level), as a click in the panel does;
        False when the menu has no such line."""
        if not self.items:
            return False
        sender, layout = self._layout()
        for cid, props, _ in layout[2]:
            if props.get("label", "").replace("_", "") == label:
                self.bus.call_sync(sender, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                   GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), 0)),
                                   None, 0, 5000, None)
                return True
        return False

    def menu(self):
        """The labels of the newest tray item's menu, submenus as nested lists."""
        if not self.items:
            return []
        _, layout = self._layout()

        def walk(entry):
            _, props, children = entry
            out = []
            for child in children:
                cid, cprops, grandchildren = child
                if cprops.get("type") == "separator":
                    out.append("---")
                    continue
                label = cprops.get("label", "")
                out.append([label, walk(child)] if grandchildren else label)
            return out

        return walk(layout)

    def stop(self):
        self.context.invoke_full(GLib.PRIORITY_DEFAULT, lambda: self.loop.quit() or False)
        self.thread.join(5)


class Desktop:
    def __init__(self, name, llm=True):
        self.name = name
        self.root = Path(tempfile.mkdtemp(prefix=f"qv-e2e-{name}-"))
        self.logs = self.root / "logs"
        for sub in ["home", "config", "data", "cache", "runtime", "logs", "service-data"]:
            (self.root / sub).mkdir()
        os.chmod(self.root / "runtime", 0o700)
        self.children = []
        self.display = None
        self.bus = None
        self.program = None
        self.service = None
        self.llm = None
        self.tray = None
        self.with_llm = llm
        self.service_socket = self.root / "runtime" / "quorvane-voice" / "service.sock"
        self.pulse_socket = self.root / "runtime" / "pulse-native"

    # ---- environment -------------------------------------------------------------------------

    def env(self, **extra):
        env = {
            "HOME": str(self.root / "home"),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_DATA_HOME": str(self.root / "data"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(self.root / "runtime"),
            "LANG": "C.UTF-8",
            "GSETTINGS_BACKEND": "memory",
            "NO_AT_BRIDGE": "0",
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "PULSE_SERVER": f"unix:{self.pulse_socket}",
            "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.root / 'no-system-bus'}",
        }
        for name in ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"]:
            if name in os.environ:
                env[name] = os.environ[name]
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def spawn(self, name, argv, stdin=subprocess.DEVNULL, **extra):
        out = open(self.logs / f"{name}.out", "wb")
        err = open(self.logs / f"{name}.err", "wb")
        p = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err, env=self.env(**extra),
                             cwd=self.root, start_new_session=True)
        out.close()
        err.close()
        self.children.append((name, p))
        return p

    def run(self, argv, check=True, timeout=20, input=None, **extra):
        return subprocess.run(argv, env=self.env(**extra), check=check, timeout=timeout,
                              capture_output=True, input=input)

    # ---- bring-up ----------------------------------------------------------------------------

    def start(self, service=True):
        self._start_x()
        self._start_bus()
        self._start_keyring()
        self._start_sound()
        self.spawn("openbox", ["openbox", "--sm-disable"])
        self.tray = TrayHost(self.bus)
        if self.with_llm:
            from fake_llm import FakeLanguageModel
            self.llm = FakeLanguageModel()
        if service:
            self.start_service()
        return self

    def _start_x(self):
        r, w = os.pipe()
        with open(self.logs / "xvfb.err", "wb") as err:
            p = subprocess.Popen(
                ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        os.close(w)
        self.children.append(("xvfb", p))
        number = b""
        while select.select([r], [], [], 15)[0]:
            c = os.read(r, 1)
            if not c or c == b"\n":
                break
            number += c
        os.close(r)
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode()

    def _start_bus(self):
        # The standard session configuration: its service files start the accessibility bus on demand.
        with open(self.logs / "bus.err", "wb") as err:
            p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                                 stdout=subprocess.PIPE, stderr=err, env=self.env(), start_new_session=True)
        self.children.append(("bus", p))
        self.bus = p.stdout.readline().decode().strip()
        if not self.bus:
            raise RuntimeError("dbus-daemon did not start")

    def _start_keyring(self):
        r, w = os.pipe()
        self.spawn("keyring", ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                   stdin=r)
        os.write(w, b"test-password")
        os.close(w)
        os.close(r)
        wait_until(lambda: self._bus_has("org.freedesktop.secrets"), 10)

    def _bus_has(self, name):
        r = self.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                      "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
                     check=False)
        return b"true" in r.stdout

    def _start_sound(self):
        self.spawn("pulse", [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--realtime=no", "--high-priority=no",
            "-L", f"module-native-protocol-unix socket={self.pulse_socket} auth-anonymous=1",
            "-L", "module-null-sink sink_name=speakers",
            "-L", "module-null-sink sink_name=voice",
            "-L", "module-remap-source master=voice.monitor source_name=microphone",
            "-L", "module-always-sink",
        ])
        if not wait_until(lambda: self.pulse_socket.exists(), 10):
            raise RuntimeError("pulseaudio did not start")
        wait_until(lambda: self.run(["pactl", "info"], check=False).returncode == 0, 10)
        self.run(["pactl", "set-default-sink", "speakers"])
        self.run(["pactl", "set-default-source", "microphone"])

    def start_service(self):
        env = {"XDG_DATA_HOME": self.root / "service-data"}
        if self.llm:
            env.update({"QUORVANE_MODEL_URL": self.llm.url, "QUORVANE_MODEL_NAME": "test-model"})
        # On its socket in this desktop's runtime folder, as the user unit and scripts/run start it.
        self.service = self.spawn("service", [str(find_program("quorvane-voice-service"))], **env)
        if not wait_until(lambda: self._socket_open(self.service_socket), 20):
            raise RuntimeError("the service did not start: " + self.log("service.err"))

    def stop_service(self):
        self._end(self.service)
        self.service = None

    @staticmethod
    def _socket_open(path):
        with contextlib.suppress(OSError), socket.socket(socket.AF_UNIX) as s:
            s.settimeout(0.2)
            s.connect(str(path))
            return True
        return False

    @property
    def service_url(self):
        return "http+unix://" + urllib.parse.quote(str(self.service_socket), safe="")

    # ---- the program -------------------------------------------------------------------------

    def write_settings(self, **values):
        folder = self.root / "config" / "quorvane-voice"
        folder.mkdir(parents=True, exist_ok=True)
        path = folder / "com.quorvane.voice.json"
        current = json.loads(path.read_text()) if path.exists() else {}
        current.update(values)
        path.write_text(json.dumps(current))

    def start_program(self):
        self.program = self.spawn(
            "program", [str(find_program("quorvane-voice")), "-quorvaneServer", self.service_url,
                        "-streamServer", self.service_url.replace("http+unix:", "ws+unix:")],
            QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        if not wait_until(lambda: self.tray.items, 20):
            raise RuntimeError("the program showed no tray item: " + self.log("program.err"))
        return self.program

    def stop_program(self):
        if self.program is None:
            return None
        self.program.send_signal(signal.SIGTERM)
        try:
            code = self.program.wait(10)
        except subprocess.TimeoutExpired:
            self.program.kill()
            code = self.program.wait()
        self.program = None
        return code

    def program_log(self):
        return self.log("program.err")

    def unexpected_stderr(self):
        lines = []
        for line in self.program_log().splitlines():
            if not any(re.search(p, line) for p in ALLOWED_STDERR):
                lines.append(line)
        return lines

    def history(self):
        for path in (self.root / "data").rglob("*history*"):
            if path.is_file():
                return path.read_bytes()
        return b""

    # ---- windows, keys, speech ---------------------------------------------------------------

    def xdotool(self, *args, check=True):
        return self.run(["xdotool", *args], check=check).stdout.decode().strip()

    def window(self, name, seconds=15):
        def find():
            out = self.xdotool("search", "--onlyvisible", "--name", name, check=False)
            return out.split()[-1] if out else None
        return wait_until(find, seconds)

    def program_windows(self):
        """The program's windows now on screen, as (id, x, y, width, height) in screen pixels."""
        if self.program is None:
            return []
        out = self.xdotool("search", "--onlyvisible", "--pid", str(self.program.pid), check=False)
        found = []
        for window in out.split():
            shell = self.xdotool("getwindowgeometry", "--shell", window, check=False)
            g = dict(line.split("=", 1) for line in shell.split() if "=" in line)
            if {"X", "Y", "WIDTH", "HEIGHT"} <= g.keys():
                found.append((window, int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])))
        return found

    def activate(self, window):
        self.xdotool("windowactivate", "--sync", window, check=False)
        wait_until(lambda: self.xdotool("getactivewindow", check=False) == window, 5)

    def key_down(self, key):
        self.xdotool("keydown", key)

    def key_up(self, key):
        self.xdotool("keyup", key)

    def tap(self, key):
        self.xdotool("key", key)

    def type_text(self, text):
        self.xdotool("type", "--delay", "20", text)

    def speech(self, text, voice="slt"):
        """A WAV file of `text` spoken by flite."""
        path = self.root / f"speech-{abs(hash((text, voice)))}.wav"
        if not path.exists():
            subprocess.run(["flite", "-voice", voice, "-t", text, "-o", str(path)], check=True)
        return path

    def speak(self, text, voice="slt", wait=True):
        """Plays speech into the virtual microphone; returns the player (running when wait is False)."""
        wav = self.speech(text, voice)
        p = subprocess.Popen(["paplay", "--device=voice", str(wav)], env=self.env(),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait:
            p.wait(30)
        return p

    def accessible_text(self, application="quorvane"):
        """What the application's windows say on the accessibility bus, a line per object."""
        r = self.run(["/usr/bin/python3", str(HERE / "accessible_text.py"), application], check=False, timeout=30)
        return r.stdout.decode(errors="replace")

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        self.run(["/usr/bin/import", "-window", "root", str(path)], check=False)
        return path

    def clipboard(self, target="UTF8_STRING", selection="clipboard"):
        r = self.run(["xclip", "-o", "-selection", selection, "-target", target], check=False)
        return r.stdout if r.returncode == 0 else None

    def set_clipboard(self, text):
        """The clipboard offers `text`, as a user's copy would leave it."""
        owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-i"], stdin=subprocess.PIPE, env=self.env())
        owner.communicate(text.encode(), timeout=5)
        wait_until(lambda: self.clipboard() == text.encode(), 5)

    def toggle(self):
        return self.run(["gdbus", "call", "--session", "--dest", "com.quorvane.voice", "--object-path",
                         "/com/quorvane/voice", "--method", "com.quorvane.voice.Toggle"], check=False)

    # ---- tear-down ---------------------------------------------------------------------------

    def log(self, name):
        path = self.logs / name
        return path.read_text(errors="replace") if path.exists() else ""

    def _end(self, p):
        if p is None:
            return
        for pipe in (p.stdin, p.stdout, p.stderr):
            if pipe:
                pipe.close()
        if p.poll() is not None:
            return
        with contextlib.suppress(ProcessLookupError):
            os.killpg(p.pid, signal.SIGTERM)
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGKILL)
            p.wait(5)

    def close(self):
        self.stop_program()
        if self.tray:
            self.tray.stop()
        if self.llm:
            self.llm.stop()
        for _, p in reversed(self.children):
            self._end(p)
        if os.environ.get("QV_E2E_KEEP"):
            print("kept", self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)

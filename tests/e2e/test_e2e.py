"""The whole program as a user lives it: real keys, a real microphone, real text fields, the local service.

Each class brings up a desktop of its own (tests/e2e/desktop.py), signs in through the sign-in window
by typing into it, and plays its scenarios. Every scenario fails on an unexpected line on the
program's stderr or a crash, and leaves a screenshot of the screen at its end.
"""

import contextlib
import os
import re
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from desktop import HERE, Desktop, find_program, wait_until  # noqa: E402

EMAIL = "someone@example.com"
PASSWORD = "correct horse battery staple"
SENTENCE = "the weather is nice today"
KEY_WORDS = ["weather", "nice", "today"]
TALK_KEY = "Alt_R"

# The program's own log lines; error lines are unexpected unless a scenario expects them.
LOG_LINE = re.compile(r"^quorvane-voice \[[^/\]]+/(info|debug|warning|error)\] ")


def words_of(text):
    return re.findall(r"[a-z']+", text.lower())


def heard(text, words=KEY_WORDS, at_least=2):
    got = set(words_of(text))
    return sum(1 for w in words if w in got) >= at_least


def sign_in(d, name, seconds=20):
    """Signs in through the sign-in window by typing into it, as a user does, and closes it with
    "done >"."""
    window = d.window("^quorVane$", seconds)
    if not window:
        raise AssertionError("the sign-in window did not open: " + d.program_log())
    d.activate(window)
    time.sleep(0.3)
    d.tap("ctrl+a")
    d.type_text(EMAIL)
    d.tap("Tab")
    d.type_text(PASSWORD)
    d.tap("Return")
    signed_in = wait_until(lambda: "Settings…" in d.tray.menu() and
                           not any(str(m).startswith("Sign in") for m in d.tray.menu()), 30)
    d.screenshot(f"{name}-signed-in")
    if not signed_in:
        raise AssertionError(f"not signed in; menu {d.tray.menu()}\n{d.program_log()}")
    # "done >" closes the window.
    d.xdotool("mousemove", "--window", window, "200", "151", "click", "1")
    if not wait_until(lambda: not d.window("^quorVane$", 0.2), 5):
        raise AssertionError("the sign-in window stayed after done")


class Scenario(unittest.TestCase):
    desktop = None
    settings = {}
    expected_errors = []  # patterns of error lines this class's scenarios cause on purpose

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(cls.__name__).start()
        cls.desktop.write_settings(**cls.settings)
        cls.desktop.start_program()
        cls.sign_in()

    @classmethod
    def tearDownClass(cls):
        if cls.desktop:
            cls.desktop.close()

    @classmethod
    def sign_in(cls):
        sign_in(cls.desktop, cls.__name__)

    # ---- per scenario ------------------------------------------------------------------------

    def setUp(self):
        self.log_start = len(self.desktop.program_log().splitlines())
        self.fields = []

    def tearDown(self):
        d = self.desktop
        d.screenshot(self.id().split(".", 1)[1])
        self.close_fields()
        alive = d.program is not None and d.program.poll() is None
        self.assertTrue(alive, "the program ended:\n" + d.program_log())
        new = d.program_log().splitlines()[self.log_start:]
        unexpected = [line for line in new if not self._expected(line)]
        self.assertEqual(unexpected, [], "unexpected lines on the program's stderr")

    def close_fields(self):
        for p in self.fields:
            p.terminate()
            p.wait(5)
        self.fields = []

    def _expected(self, line):
        if not line.strip():
            return True
        m = LOG_LINE.match(line)
        if m:
            return m.group(1) != "error" or any(re.search(p, line) for p in self.expected_errors)
        # The desktop's own libraries.
        return bool(re.match(r"^(QStandardPaths: |qt\.qpa\.|Fontconfig )", line))

    def open_field(self, title="Notes", kind="view", text=""):
        out = self.desktop.root / f"{title}.txt"
        p = self.desktop.spawn(f"field-{title}", ["/usr/bin/python3", str(HERE / "textfield.py"), title,
                                                  str(out), kind, text])
        self.fields.append(p)
        window = self.desktop.window(f"^{title}$")
        self.assertTrue(window, "the text field window did not open")
        self.desktop.activate(window)
        wait_until(lambda: out.exists(), 5)
        return window, out

    def open_two_fields(self, title):
        """Two windows of one GTK process, as an editor with two documents open: (window, output) of
        each; the first has the focus."""
        d = self.desktop
        first, second = d.root / f"{title}.txt", d.root / f"{title} 2.txt"
        p = d.spawn(f"fields-{title}", ["/usr/bin/python3", str(HERE / "textfield.py"), title, str(first), "view",
                                        "", f"{title} 2", str(second)])
        self.fields.append(p)
        windows = [d.window(f"^{title}$"), d.window(f"^{title} 2$")]
        self.assertTrue(all(windows), "the text field windows did not open")
        d.activate(windows[0])
        wait_until(lambda: first.exists() and second.exists(), 5)
        return (windows[0], first), (windows[1], second)

    def hands_free_stop_from_the_other_window(self):
        """Starts hands-free in the first of two windows of one application, moves to the second,
        writes there and stops from there. The second window keeps exactly what the user wrote; gives
        the first window's output and what the clipboard holds at the end."""
        d = self.desktop
        (first_window, first), (second_window, second) = self.open_two_fields("Twin")
        d.tap(TALK_KEY)
        time.sleep(0.4)
        d.speak(SENTENCE)
        time.sleep(0.3)
        d.activate(second_window)
        d.type_text("mine")
        self.assertTrue(wait_until(lambda: second.read_text() == "mine", 5), f"typed {second.read_text()!r}")
        d.tap(TALK_KEY)  # the tap that stops, in the other window
        self.assertTrue(wait_until(self.timing_line, 15), "the dictation did not finish")
        time.sleep(1)
        self.assertEqual(settled(second), "mine", "the words or their corrections went into the other window")
        return first, d.clipboard()

    @contextlib.contextmanager
    def holding(self, key=TALK_KEY):
        """The key held for the body: a moment for the recording to start first, and one after for
        the last words to be heard. Let go even when the body fails, so no key stays down."""
        d = self.desktop
        d.key_down(key)
        time.sleep(0.4)
        try:
            yield
        finally:
            time.sleep(0.3)
            d.key_up(key)

    def dictate(self, sentence=SENTENCE, key=TALK_KEY):
        with self.holding(key):
            self.desktop.speak(sentence)

    def assert_lands(self, out, seconds=15, where="field"):
        """The spoken words arrive in the field writing to `out`; gives its text."""
        text = wait_until(lambda: out.read_text(), seconds)
        self.assertTrue(heard(text or ""), f"{where} has {text!r}")
        return text

    def assert_copied(self, other, other_text):
        """After the dictation finished, the words wait on the clipboard with a message in the pill,
        and the window the user is in still has just `other_text`."""
        d = self.desktop
        self.assertTrue(wait_until(self.timing_line, 15), "the dictation did not finish")
        # Past the moment a paste would have put the clipboard back; the message stays for 3 s.
        time.sleep(1)
        d.screenshot(f"{self.id().rsplit('.', 1)[1]}-message")
        self.assertEqual(other.read_text(), other_text, "the words went into the window the user moved to")
        copied = d.clipboard()
        self.assertTrue(heard((copied or b"").decode()), f"the clipboard has {copied!r}")
        self.assertTrue([w for w in d.program_windows() if w[3] > 300], "no message in the pill")

    def check_closed_target(self, other_text):
        """The user moves to another window and closes the one the dictation started in before the
        words go in: nothing reaches the other window, the words wait on the clipboard, and the pill
        says so."""
        d = self.desktop
        _, first = self.open_field("Closing")
        first_process = self.fields[-1]
        with self.holding():
            d.speak(SENTENCE)
            _, other = self.open_field("Other", text=other_text)  # takes the focus
            first_process.terminate()
            first_process.wait(5)
            self.assertTrue(wait_until(lambda: not d.window("^Closing$", 0.2), 5), "the first window stayed")
        self.assert_copied(other, other_text)

    def timing_line(self):
        lines = self.desktop.program_log().splitlines()[self.log_start:]
        return [line for line in lines if "from letting go to the words" in line]


class DictationScenarios(Scenario):
    settings = {"liveTyping": False, "liveWords": True}

    def test_01_hold_speak_release_lands_in_the_field(self):
        d = self.desktop
        history_before = d.history()
        _, out = self.open_field("Hold")
        with self.holding():
            d.speak(SENTENCE)
            # The pill shows the live words while speaking (seen on this screenshot).
            d.screenshot("1-while-speaking")
        text = self.assert_lands(out)
        self.assertTrue(text[:1].isupper(), f"not cleaned up: {text!r}")
        self.assertTrue(wait_until(lambda: d.history() != history_before, 5), "no history entry")
        self.assertIn(b"weather", d.history().lower())
        self.assertTrue(self.timing_line(), "no timing line")
        recent = wait_until(lambda: [m for m in d.tray.menu() if isinstance(m, str) and m.startswith("Copy Last: ")], 5)
        self.assertTrue(recent and "eather" in recent[0], f"menu {d.tray.menu()}")

    def test_03_paste_puts_the_clipboard_back(self):
        d = self.desktop
        _, out = self.open_field("Paste")
        image = d.root / "before.png"
        subprocess.run(["/usr/bin/convert", "-size", "8x8", "xc:red", str(image)], check=True)
        # The clipboard offers an image before the dictation.
        owner = subprocess.Popen(["xclip", "-selection", "clipboard", "-target", "image/png", "-i", str(image)],
                                 env=d.env())
        owner.wait(5)
        before = d.clipboard("image/png")
        self.assertEqual(before, image.read_bytes())
        self.dictate()
        self.assert_lands(out)
        after = wait_until(lambda: d.clipboard("image/png"), 5)
        self.assertEqual(after, before, "the clipboard does not offer the image again")

    def test_04_escape_while_speaking_lands_nothing(self):
        d = self.desktop
        _, out = self.open_field("Escape")
        # Hands-free: window managers keep Alt+Escape for themselves, so a held Right Alt and
        # Escape would be their chord, not ours.
        d.tap(TALK_KEY)
        time.sleep(0.4)
        d.speak(SENTENCE)
        d.tap("Escape")
        time.sleep(3)
        self.assertEqual(out.read_text(), "")
        self.assertEqual(self.timing_line(), [], "the dictation was finished, not cancelled")

    def test_05_double_tap_hands_free_then_tap_to_stop(self):
        d = self.desktop
        _, out = self.open_field("HandsFree")
        d.tap(TALK_KEY)  # tap-to-toggle (the default): a tap starts
        time.sleep(0.4)
        d.speak(SENTENCE)
        time.sleep(0.3)
        d.tap(TALK_KEY)  # and a tap stops
        self.assert_lands(out)

    def test_06_focus_moved_away_types_nothing_there(self):
        d = self.desktop
        first_window, first = self.open_field("First")
        d.set_clipboard("the user's own words")
        with self.holding():
            d.speak(SENTENCE)
            _, second = self.open_field("Second")  # takes the focus
        # The window the dictation started in is brought back and gets the words, once.
        self.assert_lands(first, where="first field")
        time.sleep(1)
        self.assertEqual(words_of(first.read_text()).count("weather"), 1, f"first field has {first.read_text()!r}")
        self.assertEqual(second.read_text(), "", "words typed into the window the user moved to")
        self.assertEqual(d.xdotool("getactivewindow"), first_window)
        # The paste went through the clipboard, which holds the user's own words again.
        self.assertEqual(wait_until(lambda: d.clipboard(), 5), b"the user's own words")

    def test_06b_words_for_a_closed_window_are_copied(self):
        self.check_closed_target("")

    def test_09_terminal_gets_the_words_through_its_paste_chord(self):
        d = self.desktop
        out = d.root / "xterm.txt"
        p = d.spawn("xterm", ["xterm", "-title", "Terminal", "-e", "sh", "-c", f"cat > {out}"])
        self.fields.append(p)
        window = d.window("^Terminal$")
        self.assertTrue(window)
        d.activate(window)
        self.dictate()
        time.sleep(0.5)
        d.tap("Return")
        d.tap("ctrl+d")
        text = wait_until(lambda: out.exists() and out.read_text(), 15)
        self.assertTrue(heard(text or ""), f"terminal has {text!r}")

    def test_13_menu_and_settings_after_the_focus_moved(self):
        # An ordinary Alt+Tab after a dictation is no reason to ask for setup again.
        d = self.desktop
        _, out = self.open_field("Before")
        self.dictate()
        self.assert_lands(out)
        self.open_field("After")  # takes the focus
        menu = d.tray.menu()
        self.assertNotIn("Finish setup in Settings…", menu)
        self.assertTrue(d.tray.click("Settings…"))
        self.assertTrue(d.window("^Quorvane Voice$"), "the settings window did not open")
        said = wait_until(lambda: (lambda t: t if "Accessibility" in t else None)(d.accessible_text()), 10)
        d.screenshot("13-settings-after-the-focus-moved")
        self.assertTrue(said, "the settings window says nothing on the accessibility bus")
        self.assertNotIn("Allow…", said, f"the settings ask for a permission:\n{said}")
        d.xdotool("key", "--window", d.window("^Quorvane Voice$"), "Escape", check=False)
        for window in d.xdotool("search", "--onlyvisible", "--name", "^Quorvane Voice$", check=False).split():
            d.xdotool("windowclose", window, check=False)

    def test_14_paste_last_again_after_the_focus_moved(self):
        d = self.desktop
        _, first = self.open_field("Dictated")
        self.dictate()
        text = self.assert_lands(first)
        _, other = self.open_field("Elsewhere")  # the user moves on, then wants the words here too
        d.set_clipboard("the user's own words")
        self.assertTrue(d.tray.click("Paste Last Again"))
        pasted = wait_until(lambda: other.read_text(), 10)
        self.assertEqual(pasted, text, "Paste Last Again pasted nothing where the user is now")
        self.assertTrue(wait_until(lambda: d.clipboard() == b"the user's own words", 5),
                        f"the clipboard was not put back: {d.clipboard()!r}")

    def test_15_hands_free_stop_from_another_window_of_the_same_application(self):
        first, _ = self.hands_free_stop_from_the_other_window()
        # Brought back, the first window gets the words.
        self.assertTrue(heard(settled(first)), f"first window has {first.read_text()!r}")

    def test_11_toggle_over_dbus(self):
        d = self.desktop
        _, out = self.open_field("Toggle")
        self.assertEqual(d.toggle().returncode, 0)
        time.sleep(0.4)
        d.speak(SENTENCE)
        time.sleep(0.3)
        self.assertEqual(d.toggle().returncode, 0)
        self.assert_lands(out)


class LiveTypingScenarios(Scenario):
    settings = {"liveTyping": True, "liveWords": True}

    def test_02_words_appear_while_speaking_and_end_exact(self):
        d = self.desktop
        _, out = self.open_field("Live")
        with self.holding():
            player = d.speak(SENTENCE, wait=False)
            during = wait_until(lambda: out.read_text(), 20)
            player.wait(30)
            self.assertTrue(during, "nothing typed while speaking")
        time.sleep(3)
        final = out.read_text()
        self.assertTrue(heard(final), f"field has {final!r}")
        entry = d.history().decode(errors="replace")
        self.assertIn(final.strip().rstrip("."), entry, "the field does not end with exactly the final text")

    def test_06d_focus_moved_away_mid_live_typing_copies_the_final_words(self):
        d = self.desktop
        _, first = self.open_field("LiveFirst")
        with self.holding():
            player = d.speak(SENTENCE, wait=False)
            self.assertTrue(wait_until(lambda: first.read_text(), 10), "nothing typed live")
            _, second = self.open_field("LiveSecond")  # takes the focus while words still come
            time.sleep(0.3)
            left_behind = first.read_text()
            player.wait(30)
        self.assert_copied(second, "")
        self.assertEqual(first.read_text(), left_behind, "typed into the first window after the focus left")

    def test_06c_live_words_for_a_closed_window_are_copied_not_corrected_elsewhere(self):
        # The correction of the live-typed words would backspace over this window's text.
        self.check_closed_target("Notes kept here")

    def test_06e_hands_free_stop_from_another_window_of_the_same_application(self):
        first, copied = self.hands_free_stop_from_the_other_window()
        # The words typed live into the first window stay there, and the final words are there too
        # or wait on the clipboard: nothing is lost.
        self.assertTrue(heard(settled(first)) or heard((copied or b"").decode()),
                        f"first window has {first.read_text()!r}, the clipboard {copied!r}")

    def test_04b_escape_removes_live_typed_words(self):
        d = self.desktop
        _, out = self.open_field("LiveEscape")
        d.tap(TALK_KEY)  # hands-free, as above
        time.sleep(0.4)
        d.speak(SENTENCE)
        self.assertTrue(wait_until(lambda: out.read_text(), 10), "nothing typed live")
        d.tap("Escape")
        self.assertTrue(wait_until(lambda: out.read_text() == "", 10), f"left {out.read_text()!r}")


class CaretWingScenarios(Scenario):
    settings = {"liveTyping": True, "liveWords": True, "wingByCursor": True}

    # The wing's left edge is the caret's right edge plus the gap: the caret the program finds is 1 px
    # wide at the right edge of the character before it, and the wing keeps 3 px from that.
    WING_OFFSET = 1 + 3

    def test_12_the_wing_sits_by_the_caret_and_follows_it(self):
        # Slack: the 37.2 x 28.8 wing is rounded to whole pixels, and a character's box may end a
        # pixel off where the field draws its caret, hence 2 px on both axes. Qt's line edit reports
        # its characters' boxes without its frame and at the top of the field rather than on the text
        # line, 3 to 4 px off what it draws; the wing can only be as close as the field says.
        fields = [
            ("gtk-view", 2, lambda: self.open_field("WingView", "view", text="Dear team,\nthe plan for Monday is ")),
            ("gtk-entry", 2, lambda: self.open_field("WingEntry", "entry", text="Subject: ")),
            ("qt-line", 5, lambda: self.open_qt_field("line", "Subject: ")),
            ("qt-text", 2, lambda: self.open_qt_field("text", "Dear team, the plan is ")),
        ]
        for name, slack, opened in fields:
            with self.subTest(name):
                try:
                    self.check_wing(name, slack, opened)
                finally:
                    self.close_fields()

    def open_qt_field(self, kind, text):
        """A Qt field (on the accessibility bus only when asked to be), with `text` typed into it."""
        d = self.desktop
        out = d.root / f"qt-{kind}.txt"
        p = d.spawn(f"qt-{kind}", [str(find_program("qtarget")), kind, str(out)],
                    QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        self.fields.append(p)
        window = d.window(f"^qtarget {kind}$")
        self.assertTrue(window, "the Qt field did not open")
        d.activate(window)
        wait_until(lambda: out.exists(), 5)
        d.type_text(text)
        self.assertTrue(wait_until(lambda: out.read_text() == text, 5), f"typed {out.read_text()!r}")
        return window, out

    def check_wing(self, name, slack, opened):
        d = self.desktop
        _, out = opened()
        before = out.read_text()
        caret_file = Path(f"{out}.caret")
        start = wait_until(lambda: caret(caret_file), 5)
        # Some text in front (and a second line in the GTK view): the caret is far from the origin.
        self.assertTrue(start and start[0] > 100, f"caret at {start}")
        pills = []

        def look():
            windows = d.program_windows()
            pills.extend(w for w in windows if w[3] > 300)
            wings = [w for w in windows if w[3] < 60 and w[4] < 60]
            return caret(caret_file), (wings[0] if len(wings) == 1 else None)

        def beside(seen):
            at, wing = seen
            if not (at and wing):
                return False
            _, x, y, width, height = wing
            return (abs(x - (at[0] + self.WING_OFFSET)) <= slack and
                    abs((y + height / 2) - (at[1] + at[2] / 2)) <= slack)

        finished = len(self.timing_line())
        with self.holding():
            player = d.speak(SENTENCE, wait=False)
            seen = wait_until(lambda: (lambda s: s if beside(s) else None)(look()), 5)
            d.screenshot(f"12-{name}-wing-by-the-caret")
            self.assertTrue(seen, f"no wing beside the caret: {look()}")
            first = seen[1]
            self.assertIn(first[3], (37, 38), f"wing {first}")
            self.assertIn(first[4], (28, 29), f"wing {first}")
            # The words typed live push the caret right; the wing goes with it.
            moved = wait_until(lambda: (lambda s: beside(s) and s[1][1] > first[1] + 20)(look()), 20)
            d.screenshot(f"12-{name}-wing-after-words")
            self.assertTrue(moved, f"the wing stayed at {first}: {look()}, field {out.read_text()!r}")
            player.wait(30)
            look()
            self.assertEqual(pills, [], "the pill showed while the wing followed the caret")
        self.assertTrue(wait_until(lambda: look()[1] is None, 3), "the wing stayed after letting go")
        # The final text has replaced the live words before the next field opens.
        self.assertTrue(wait_until(lambda: len(self.timing_line()) > finished, 15), "the dictation did not finish")
        text = settled(out)
        self.assertTrue(text.startswith(before) and heard(text[len(before):]), f"field has {text!r}")


def settled(path, quiet=0.5, seconds=10):
    """The text of a field once it has stopped changing for `quiet` seconds: keys posted to it may
    still be on their way."""
    text, since = path.read_text(), time.monotonic()
    end = since + seconds
    while time.monotonic() < end and time.monotonic() - since < quiet:
        time.sleep(0.05)
        now = path.read_text()
        if now != text:
            text, since = now, time.monotonic()
    return text


def caret(path):
    """Where a test field draws its caret: (x, y, height) on screen, or None before it said. GTK fields
    write "x y height"; Qt fields "x y width height start end", the rectangle around the caret."""
    try:
        values = [int(v) for v in path.read_text().split()]
    except (OSError, ValueError):
        return None
    if len(values) == 3:
        return tuple(values)
    if len(values) == 6:
        x, y, width, height = values[:4]
        return x + width // 2, y, height
    return None


class AskScenarios(Scenario):
    settings = {"liveTyping": False}

    def test_07_ask_chord_opens_the_panel_with_the_answer(self):
        d = self.desktop
        d.key_down("Super_L")
        d.key_down("Alt_L")
        time.sleep(0.4)
        d.speak("what is the capital of france")
        time.sleep(0.3)
        d.key_up("Alt_L")
        d.key_up("Super_L")
        self.assertTrue(wait_until(lambda: d.llm.requests, 20), "the language model was not asked")
        # The conversation panel is on screen and shows the model's answer.
        from fake_llm import ANSWER
        shown = wait_until(lambda: ANSWER in d.accessible_text(), 15)
        d.screenshot("7-answer")
        self.assertTrue(shown, f"the panel does not show the answer:\n{d.accessible_text()}")
        self.assertTrue([w for w in d.program_windows() if w[3] >= 300 and w[4] >= 150], "no conversation panel")
        d.tap("Escape")

    def test_08_a_pdf_dropped_on_the_wing_is_saved_as_a_note(self):
        d = self.desktop
        pdf = Path(__file__).resolve().parents[1] / "fixtures" / "documents" / "plan.pdf"
        source = d.spawn("files", ["/usr/bin/python3", str(HERE / "dragsource.py"), "Files", str(pdf)])
        self.fields.append(source)
        window = d.window("^Files$")
        self.assertTrue(window)
        geometry = dict(line.split("=") for line in d.xdotool("getwindowgeometry", "--shell", window).split())
        x, y = int(geometry["X"]) + 60, int(geometry["Y"]) + 40
        d.xdotool("mousemove", "--sync", str(x), str(y))
        d.xdotool("mousedown", "1")
        # The wing comes up at the bottom centre of the screen under the mouse; move there in steps,
        # as a hand would.
        # Relative moves, as a real mouse makes them: absolute ones raise no raw motion events.
        target = (640, 760)
        steps = 30
        dx, dy = (target[0] - x) // steps, (target[1] - y) // steps
        for _ in range(steps):
            d.xdotool("mousemove_relative", "--", str(dx), str(dy))
            time.sleep(0.03)
        time.sleep(0.5)
        d.screenshot("8-over-the-wing")
        notes_before = len(self.notes())
        d.xdotool("mouseup", "1")
        # The conversation panel opens holding the document, ready for the request.
        time.sleep(2)
        d.screenshot("8-dropped")
        d.type_text("save this to my notes please")
        d.tap("Return")
        saved = wait_until(lambda: len(self.notes()) > notes_before, 30)
        d.screenshot("8-saved")
        self.assertTrue(saved, "the dropped document was not saved as a note")
        self.assertIn("plan", str(self.notes()[-1]).lower())
        d.tap("Escape")

    def notes(self):
        """The notes the service keeps, read from its database."""
        import sqlite3
        rows = []
        for path in (self.desktop.root / "service-data").rglob("*.sqlite3"):
            if path.is_file():
                with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
                    try:
                        rows += db.execute("select * from notes").fetchall()
                    except sqlite3.Error:
                        pass
        return rows


class ServiceOutageScenarios(Scenario):
    settings = {"liveTyping": False}
    expected_errors = [r"."]  # the outage is logged

    def test_10_service_stopped_mid_dictation(self):
        d = self.desktop
        _, out = self.open_field("Outage")
        with self.holding():
            d.stop_service()
            d.speak(SENTENCE)
        time.sleep(8)
        d.screenshot("10-outage")
        self.assertIsNone(d.program.poll(), "the program ended when the service went away")
        d.start_service()
        time.sleep(1)
        self.dictate()
        self.assert_lands(out, 20, "after the restart the field")


if __name__ == "__main__":
    unittest.main(verbosity=2)

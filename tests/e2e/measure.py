"""Figures of the whole program on a desktop of its own, signed in to the local service.

    tests/e2e/measure.py [runs]

- From letting go to the words, for a sentence of about five seconds, with the streaming recognizer
  and with the on-device batch recognizer: the median of `runs` dictations and the share of each
  step, read from the program's timing line.
- The program at rest, signed in: CPU time and wake-ups (context switches of all its threads) over
  60 s, and its proportional memory (PSS).
"""

import re
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import test_e2e  # noqa: E402
from desktop import wait_until  # noqa: E402

SENTENCE = ("the weather is nice today and we are going for a long walk by the river "
            "before we have dinner with our friends")
TIMING = re.compile(r"dictation ([\d.]+)s of speech: (\d+) ms from letting go to the words "
                    r"\(transcribe (\d+), clean (\d+)")


class Session(test_e2e.Scenario):
    settings = {"liveTyping": False, "liveWords": True}


def dictations(d, runs):
    figures = []
    for _ in range(runs):
        before = len(d.program_log().splitlines())
        d.toggle()
        time.sleep(0.4)
        d.speak(SENTENCE)
        time.sleep(0.2)
        d.toggle()
        line = wait_until(lambda: [m for line in d.program_log().splitlines()[before:]
                                   if (m := TIMING.search(line))], 30)
        if line:
            figures.append(tuple(float(x) for x in line[0].groups()))
        time.sleep(1)
    return figures


def report(name, figures):
    if not figures:
        print(f"{name}: no timing lines")
        return
    total = statistics.median(f[1] for f in figures)
    transcribe = statistics.median(f[2] for f in figures)
    clean = statistics.median(f[3] for f in figures)
    speech = statistics.median(f[0] for f in figures)
    print(f"{name}: {len(figures)} dictations of {speech:.1f} s of speech: median {total:.0f} ms from "
          f"letting go to the words (transcribe {transcribe:.0f} ms, clean {clean:.0f} ms, the rest "
          f"{total - transcribe - clean:.0f} ms); all: {sorted(int(f[1]) for f in figures)}")


def switches(pid):
    """Context switches of each thread, by thread id."""
    counts = {}
    for status in Path(f"/proc/{pid}/task").glob("*/status"):
        counts[status.parent.name] = sum(int(line.split()[1]) for line in status.read_text().splitlines()
                                         if "ctxt_switches" in line)
    return counts


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    import os
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pss_kib(pid):
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    Session.setUpClass()
    d = Session.desktop
    try:
        report("streaming", dictations(d, runs))
        d.stop_program()
        d.write_settings(engine="apple")
        d.tray.items.clear()
        d.start_program()
        report("on-device batch", dictations(d, runs))
        pid = d.program.pid
        time.sleep(5)
        s0, c0 = switches(pid), cpu_seconds(pid)
        time.sleep(60)
        s1, c1 = switches(pid), cpu_seconds(pid)
        woke = sum(n - s0.get(tid, 0) for tid, n in s1.items())
        print(f"at rest, signed in, 60 s: {c1 - c0:.2f} s of CPU, {woke} wake-ups "
              f"(context switches of all threads), PSS {pss_kib(pid) / 1024:.1f} MiB")
    finally:
        Session.tearDownClass()


if __name__ == "__main__":
    main()

# SPDX-License-Identifier: GPL-3.0-or-later
"""The installed Tavrel Guitar Tuner in an end-to-end test: where it is installed, the places of
its main window's controls, a driver for one running program (Tuner), the checks of what the sink
plays, and the runner each test file's main routine calls.

Environment: TAVREL_E2E_PREFIX   the install prefix holding bin/tavrel-guitar-tuner
             TAVREL_E2E_OUT      where screenshots go (the build directory)
             TAVREL_E2E_KEEP=1   keep each test's temporary folder (logs, recordings)
             TAVREL_E2E_TIME_LIMIT  seconds a test may take (270)
"""

import math
import os
import signal
import subprocess
import sys
import tempfile
import time
import traceback

from desktop import (SKIP_RETURN_CODE, Desktop, Failure, Skip, check, find, level_of_pa_volume, log, median_pitch,
                     peak_level, stays, wait_until)

PREFIX = os.environ.get("TAVREL_E2E_PREFIX", "")
PROGRAM = os.path.join(PREFIX, "bin", "tavrel-guitar-tuner")
LAUNCHER = os.path.join(PREFIX, "bin", "tavrel-guitar-tuner-launcher")
TONES = os.path.join(PREFIX, "share", "tavrel-guitar-tuner")
OUT = os.environ.get("TAVREL_E2E_OUT") or tempfile.gettempdir()

# The main window's controls, in its client area (353 x 290 under the menu bar).
STRINGS = [  # caption, x, y, note, nominal frequency (equal temperament, A4 = 440 Hz)
    ("6th", 16, 184, "E", 440 * 2 ** (-29 / 12)),
    ("5th", 72, 184, "A", 110.0),
    ("4th", 128, 184, "D", 440 * 2 ** (-19 / 12)),
    ("3rd", 184, 184, "G", 440 * 2 ** (-14 / 12)),
    ("2nd", 240, 184, "B", 440 * 2 ** (-10 / 12)),
    ("1st", 296, 184, "E", 440 * 2 ** (-5 / 12)),
]
STRING_SIZE = (41, 17)
BUTTON2 = (136, 224, 73, 25)
BUTTON1 = (136, 256, 75, 25)
SPEED_BUTTON = (240, 232, 89, 41)
TRACKBAR = (16, 232, 97, 25)
NEUTRAL = (180, 150)  # inside GroupBox1 beside "String To Tune": a click here does nothing
BELOW_LOGO = (300, 286)  # free too, and clear of a dialog centred over the main window
# Read-me window (353 x 309) and default-tone dialog (353 x 150).
CLOSE_HELP = (16, 272, 321, 25)
DIALOG_RADIOS = {"Acoustic": (32, 64), "Electric": (144, 64), "Piano": (256, 64)}
OK_DEFAULT = (24, 112, 137, 25)
CANCEL_DEFAULT = (192, 112, 137, 25)

SETTLE = 1.5  # how long a handler that should not run is given to show itself


def centre(rect):
    x, y, w, h = rect
    return x + w // 2, y + h // 2


def cents(measured, nominal):
    return 1200 * math.log2(measured / nominal)


# --- session helpers ---------------------------------------------------------------------------

class Tuner:
    """The installed program running in a fresh working directory on a desktop."""

    def __init__(self, d, settings=b"A\r\n", sink_volume=40000, exe=None, cwd=None, env=None):
        self.d = d
        self.cwd = cwd or d.path("work")
        os.makedirs(self.cwd, exist_ok=True)
        if settings is not None:
            self.write_settings(settings)
        if sink_volume is not None:
            d.set_sink_volume(sink_volume)
        self.p = d.start_program(exe or PROGRAM, self.cwd, env)
        self.p.main()

    @property
    def settings_path(self):
        return os.path.join(self.cwd, "KORV.df")

    def write_settings(self, data):
        with open(self.settings_path + ".new", "wb") as f:
            f.write(data)
        os.replace(self.settings_path + ".new", self.settings_path)

    def remove_settings(self):
        os.remove(self.settings_path)

    def settings(self):
        with open(self.settings_path, "rb") as f:
            return f.read()

    # clicks at the positions of the layout
    def click(self, rect_or_point):
        x, y = centre(rect_or_point) if len(rect_or_point) == 4 else rect_or_point
        self.p.click_main(x, y)

    def click_string(self, caption):
        for name, x, y, *_ in STRINGS:
            if name == caption:
                self.click((x, y, *STRING_SIZE))
                return
        raise KeyError(caption)

    def readme(self):
        return self.p.dialog("Close")

    def default_dialog(self):
        return self.p.dialog("OK")

    def click_in_dialog(self, rect_or_point):
        x, y = centre(rect_or_point) if len(rect_or_point) == 4 else rect_or_point
        self.p.click_in(self.p.window("dialog"), x, y)

    def move_dialog_aside(self):
        """Moves the open read-me window or dialog beside the main window (both start centred
        on the screen, over the main window) so that a click can reach the main window."""
        wid = self.p.window("dialog")
        x, y, w, _ = self.d.window_geometry(self.p.window("main"))
        self.d.x("windowmove", wid, x + w + 40, y)
        wait_until(lambda: self.d.window_geometry(wid)[0] >= x + w + 20, 5, "the window moved aside")

    def menu(self, title, item):
        """Options/Help menu command by mouse, at the places AT-SPI gives for the menu."""
        p = self.p
        self.click_accessible(p.control("menu item", title))
        entry = wait_until(lambda: find(p.main(), "menu item", item, showing=True), 5,
                           f"'{item}' in the open {title} menu")
        self.click_accessible(entry)

    def click_accessible(self, acc):
        e = acc.queryComponent().getExtents(self.d.atspi.DESKTOP_COORDS)
        self.d.click(e.x + e.width // 2, e.y + e.height // 2)

    def expected_slider(self):
        return level_of_pa_volume(self.d.sink_volume()[0]) // 2

    def state(self):
        return self.p.family_marks(), self.p.slider()

    def wait_state(self, marks, slider, what):
        wait_until(lambda: self.state() == (marks, slider), 10,
                   f"{what}: check marks '{marks}' and slider {slider} (now {self.state()})")

    def change_behind(self, letter, volume):
        """Changes the settings file and the system volume behind the program's back."""
        self.write_settings(letter.encode() + b"\r\n")
        self.d.set_sink_volume(volume)

    def handler_ran(self, what, marks, slider):
        self.p.wait_main_active()
        self.wait_state(marks, slider, f"after {what} the activation handler ran")
        log(f"ok: {what}: handler ran ({marks}, slider {slider})")

    def handler_did_not_run(self, what, marks, slider):
        self.p.wait_main_active()
        stays(lambda: self.state() == (marks, slider) and self.p.no_alert(), SETTLE,
              f"after {what} nothing changed (check marks '{marks}', slider {slider}): {self.state()}")
        log(f"ok: {what}: handler did not run")

    def exit(self):
        self.click(BUTTON1)
        try:
            rc = self.p.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after Exit")
        check(rc == 0, f"the program ended with status {rc}")


def tones_installed():
    return all(os.path.exists(os.path.join(TONES, f"{s[0]}{f}.wav")) for s in STRINGS for f in "AEP")


LOOP = 3.7  # seconds: one pass of a tone sound


def measure_pitch(t, nominal, what, whole_loop=False):
    """Records the sink (1.6 s, or a whole loop) and checks the played pitch against the nominal
    frequency, within 0.1 cent. Every tone holds its pitch within a few hundredths of a cent in any
    second of it; a whole loop is also the measure the synthesiser checks its tones by."""
    wav = t.d.record(LOOP + 0.1 if whole_loop else 1.6, t.d.path(f"{what.replace(' ', '-')}.wav"))
    f = median_pitch(wav)
    c = cents(f, nominal)
    log(f"pitch {what}: {f:.4f} Hz, nominal {nominal:.4f} Hz, {c:+.4f} cent")
    check(abs(c) <= 0.1, f"{what} plays {f:.4f} Hz, {c:+.3f} cent from {nominal:.4f} Hz")


def silent(t, what):
    wav = t.d.record(0.8, t.d.path(f"{what}.wav"))
    peak = peak_level(wav)
    check(peak == 0, f"{what}: the sink still plays (peak {peak})")


def sounding(t, what):
    wav = t.d.record(0.8, t.d.path(f"{what}.wav"))
    peak = peak_level(wav)
    check(peak > 100, f"{what}: nothing plays (peak {peak})")


# --- the runner ---------------------------------------------------------------------------------

def main(doc, scope, no_desktop=()):
    """Runs the test the command line names: the function test_<name> of `scope` (a test file's
    globals()); the ones named in `no_desktop` run without a desktop. Returns the exit status."""
    tests = {name[5:]: fn for name, fn in scope.items() if name.startswith("test_")}
    if len(sys.argv) != 2 or sys.argv[1] not in tests and sys.argv[1] != "--list":
        print(doc)
        print("tests:", " ".join(tests))
        return 2
    if sys.argv[1] == "--list":
        print("\n".join(tests))
        return 0
    name = sys.argv[1]

    # A test that hangs, or CTest ending it, still ends every process it started.
    def stop(signum, _frame):
        raise Failure("ended by " + ("its own time limit" if signum == signal.SIGALRM else f"signal {signum}"))
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGALRM, stop)
    signal.alarm(int(os.environ.get("TAVREL_E2E_TIME_LIMIT", "270")))
    if not os.path.isfile(PROGRAM):
        print(f"FAIL: no installed program at {PROGRAM} (set TAVREL_E2E_PREFIX)")
        return 1
    t0 = time.monotonic()
    try:
        if name in no_desktop:
            tests[name](None)
            print(f"PASS {name} in {time.monotonic() - t0:.1f} s")
            return 0
        with Desktop(name) as d:
            log(f"{name}: desktop :{d.display} up in {time.monotonic() - t0:.1f} s")
            try:
                tests[name](d)
            except BaseException:
                for prog in d.programs:
                    log(f"--- program output (pid {prog.pid}) ---\n{prog.output()}")
                raise
    except Skip as e:
        print(f"SKIP: {e}")
        return SKIP_RETURN_CODE
    except Failure as e:
        print(f"FAIL {name}: {e}")
        traceback.print_exc()
        return 1
    print(f"PASS {name} in {time.monotonic() - t0:.1f} s")
    return 0


#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end tests of the installed Tavrel Guitar Tuner on a private X desktop.

Usage: tuner_e2e.py <test name>     (tuner_e2e.py --list names the tests)

Environment: TAVREL_E2E_PREFIX   the install prefix holding bin/tavrel-guitar-tuner
             TAVREL_E2E_OUT      where screenshots go (the build directory)
             TAVREL_E2E_BUILD    the build directory (for the package test)
             TAVREL_E2E_KEEP=1   keep each test's temporary folder (logs, recordings)

Each test starts its own Xvfb, openbox, D-Bus session and PulseAudio server, runs the program in
a temporary working directory, drives it with xdotool and reads it through AT-SPI, and ends every
process it started, also on failure. Exit status 77 means skipped (no X server can start).
"""

import email.utils
import glob
import gzip
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import (SKIP_RETURN_CODE, TITLE, Desktop, Failure, Skip, check, find,  # noqa: E402
                     level_of_pa_volume, log, median_pitch, pa_volume_of_level, peak_level, run,
                     stays, wait_until)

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


# --- tests -------------------------------------------------------------------------------------

def test_startup_with_settings(d):
    """A start with KORV.df: no message, the family from the file, the volume read from the system."""
    t = Tuner(d, settings=b"E\r\n", sink_volume=40000)
    p = t.p
    p.wait_main_active()
    stays(p.no_alert, SETTLE, "no message box at start")
    check(p.family_marks() == "E", f"Electric checked from KORV.df, got '{p.family_marks()}'")
    check(p.slider() == level_of_pa_volume(40000) // 2, f"slider = left level / 2, got {p.slider()}")
    check(p.focused_control().name == "Exit", "Exit has the focus at start")
    stop = p.control("push button", "Stop")
    check(not p.enabled(stop), "Stop is disabled before the first tone")
    check(p.note() == "", "no note before the first tone")
    check(not any(p.checked(p.control("radio button", s[0])) for s in STRINGS), "no string chosen")
    t.exit()


def test_startup_without_settings(d):
    """A start without KORV.df: "File not found." in the error box; after OK the tuner works on."""
    t = Tuner(d, settings=None)
    p = t.p
    box = p.alert()
    check(box.name == TITLE, f"the error box is titled '{TITLE}', got '{box.name}'")
    labels = [c for c in (box.getChildAtIndex(i) for i in range(box.childCount)) if c.getRoleName() == "label"]
    texts = [c.name for c in labels]
    check("File not found." in texts, f"the error box says 'File not found.', got {texts}")
    buttons = []
    def collect(a):
        for i in range(a.childCount):
            c = a.getChildAtIndex(i)
            if c.getRoleName() == "push button":
                buttons.append(c.name)
            collect(c)
    collect(box)
    check(buttons == ["OK"], f"one OK button, got {buttons}")
    check(p.family_marks() == "", "no family checked without the file")
    d.key("Return")
    wait_until(p.no_alert, 5, "the error box to close on OK")
    t.p.wait_main_active()
    stays(p.no_alert, SETTLE, "no second error box after OK")
    check(not os.path.exists(t.settings_path), "the program does not create KORV.df")
    # It works on: a string plays.
    t.click_string("5th")
    wait_until(lambda: p.note() == "A", 5, "the note A")

    # Preferences with the tone sounding: one box, over the dialog, which stays in front.
    t.menu("Options", "Preferences")
    dialog = t.default_dialog()
    box = p.alert()
    d.key("Return")
    wait_until(p.no_alert, 5, "the error box to close on OK")
    wait_until(lambda: d.active_window() == p.window("dialog"), 5, "the dialog active after the box")
    stays(lambda: p.no_alert() and d.active_window() == p.window("dialog"), SETTLE,
          "no second error box, the dialog stays in front")
    log("ok: Preferences without KORV.df: one box, the dialog in front")
    # Cancel: the main window's activation tries the file once more, one box.
    t.click_in_dialog(CANCEL_DEFAULT)
    wait_until(lambda: not p.showing(dialog), 5, "the dialog to close on Cancel")
    p.alert()
    d.key("Return")
    wait_until(p.no_alert, 5, "the error box to close on OK")
    t.p.wait_main_active()
    stays(p.no_alert, SETTLE, "no second error box after Cancel")
    t.exit()


def press(acc, what):
    """Runs a control's AT-SPI "press" action, as a screen reader or voice control does (Qt
    clicks the button a moment after it answered)."""
    action = acc.queryAction()
    names = [action.getName(i).lower() for i in range(action.nActions)]
    check("press" in names, f"{what}: a press action, got {names}")
    action.doAction(names.index("press"))


def windows_now(p):
    return set(p.d.windows_of(p.pid))


def boxes_within(p, seconds, before):
    """How many new windows (message boxes) of the program show up within the given time, beside
    the ones open before (a box still closing among them)."""
    seen = set()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        seen |= windows_now(p) - before
        time.sleep(0.03)
    return len(seen)


def test_error_box_press(d):
    """The "File not found." box closed through its OK button's accessible action: one box only,
    and the window it came up over keeps the focus; a click into the main window still counts."""
    t = Tuner(d, settings=None, sink_volume=40000)
    p = t.p

    def press_ok(what, windows):
        """Presses OK of the open box (one of the program's windows, all mapped); the number of
        boxes that follow it."""
        box = p.alert()
        wait_until(lambda: len(windows_now(p)) == windows, 5, f"{what}: {windows} windows mapped")
        before = windows_now(p)
        press(find(box, "push button", "OK"), what)
        wait_until(p.no_alert, 5, f"{what}: the box to close on its press action")
        return boxes_within(p, 2 * SETTLE, before)

    check(press_ok("the box at start", 2) == 0, "no second box at start")
    p.wait_main_active()
    t.click_string("5th")
    wait_until(lambda: p.note() == "A", 5, "the note A")

    # Options > Preferences from the keyboard, with the tone sounding: it reloads the file at once
    # and reports it missing, in a box over the dialog.
    d.key("F10", "Up", "Up", "Return")
    dialog = t.default_dialog()
    boxes = press_ok("the box over the dialog", 3)
    check(boxes == 0, f"{boxes} more error box(es) after the press action")
    check(p.showing(dialog) and d.active_window() == p.window("dialog"), "the dialog stays in front")
    log("ok: the box over the dialog closed by its press action: one box, the dialog in front")

    # Cancel: the main window's activation tries the file once more, one box.
    t.click_in_dialog(CANCEL_DEFAULT)
    wait_until(lambda: not p.showing(dialog), 5, "the dialog to close on Cancel")
    check(press_ok("the box after Cancel", 2) == 0, "no second box after Cancel")
    p.wait_main_active()

    # Again, and right after the box a click into the main window: the user's focus change is an
    # activation of the main window, which reads the file (there again by now).
    d.key("F10", "Up", "Up", "Return")
    t.default_dialog()
    t.write_settings(b"E\r\n")
    slider = p.slider()
    press(find(p.alert(), "push button", "OK"), "the box over the dialog")
    wait_until(p.no_alert, 5, "the box to close")
    closed = time.monotonic()
    t.click(BELOW_LOGO)
    log(f"clicked into the main window {time.monotonic() - closed:.2f} s after the box closed")
    t.handler_ran("a click into the main window right after the box", "E", slider)
    t.exit()


def test_no_display(_d):
    """Without a desktop session the program says so and ends with status 1, without an abort."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE")}
    free = next(n for n in range(150, 400) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
    with tempfile.TemporaryDirectory(prefix="tavrel-e2e-no-display-") as work:
        with open(os.path.join(work, "KORV.df"), "wb") as f:
            f.write(b"A\r\n")
        for what, extra in (("no DISPLAY", {}), (f"DISPLAY=:{free}, no server there", {"DISPLAY": f":{free}"})):
            r = subprocess.run([PROGRAM], cwd=work, env=dict(env, **extra), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=30)
            err = r.stderr.decode(errors="replace").strip()
            check(r.returncode == 1, f"{what}: status {r.returncode} (negative: a signal), stderr: {err!r}")
            check("needs an X11 or Wayland session" in err, f"{what}: the message says what is needed: {err!r}")
            check("einstall" not in err, f"{what}: no advice to reinstall: {err!r}")
            log(f"ok: {what}: status 1, {err!r}")


def test_session(d):
    """Strings, families, Stop and Repeat as a user clicks them; the pitch heard on the sink."""
    t = Tuner(d, settings=b"A\r\n")
    p = t.p
    p.wait_main_active()
    pitch = tones_installed()
    if not pitch:
        log(f"SKIP pitch check: the tone sounds are not built (none in {TONES})")
    stop = p.control("push button", "Stop")

    def play_strings(family):
        for caption, _, _, note, nominal in STRINGS:
            t.click_string(caption)
            wait_until(lambda: p.note() == note and p.checked(p.control("radio button", caption)), 5,
                       f"{caption} checked and the note {note}")
            check(p.enabled(stop) and stop.name == "Stop", "Stop enabled after a string")
            time.sleep(0.2)
            if pitch:
                measure_pitch(t, nominal, f"{caption}{family}", whole_loop=family == "P")

    play_strings("A")
    # The progress bar cycles while the tone sounds.
    bar = find(p.main(), "progress bar")
    seen = set()
    for _ in range(8):
        seen.add(int(bar.queryValue().currentValue))
        time.sleep(0.15)
    check(len(seen) >= 3 and all(0 <= v <= 3700 for v in seen), f"the progress bar moves: {sorted(seen)}")

    # A family change restarts the sounding string in that family.
    t.menu("Options", "Electric")
    wait_until(lambda: p.family_marks() == "E", 5, "Electric checked")
    check(p.note() == "E" and stop.name == "Stop", "the 1st string still sounds")
    if pitch:
        measure_pitch(t, STRINGS[5][4], "1st after the family change to E")
    play_strings("E")
    t.menu("Options", "Piano")
    wait_until(lambda: p.family_marks() == "P", 5, "Piano checked")
    play_strings("P")

    # Stop and Repeat.
    t.click(BUTTON2)
    wait_until(lambda: stop.name == "Repeat", 5, "the button to read Repeat")
    time.sleep(0.2)
    silent(t, "after-stop")
    check(int(bar.queryValue().currentValue) == 0, "the progress bar is empty after Stop")
    t.menu("Options", "Acoustic")  # a family change while stopped plays nothing
    wait_until(lambda: p.family_marks() == "A", 5, "Acoustic checked")
    silent(t, "family-change-while-stopped")
    t.click(BUTTON2)
    wait_until(lambda: stop.name == "Stop", 5, "the button to read Stop again")
    time.sleep(0.2)
    if pitch:
        measure_pitch(t, STRINGS[5][4], "1stA after Repeat")
    else:
        sounding(t, "after-repeat")
    # A string click while stopped plays and turns the button back to Stop.
    t.click(BUTTON2)
    wait_until(lambda: stop.name == "Repeat", 5, "Repeat")
    t.click_string("4th")
    wait_until(lambda: stop.name == "Stop" and p.note() == "D", 5, "Stop and the note D")
    sounding(t, "string-after-stop")
    t.exit()


def test_readme_activation(d):
    """Focus coming back from the read-me window runs the main window's activation handler."""
    t = Tuner(d, settings=b"A\r\n", sink_volume=40000)
    p = t.p
    p.wait_main_active()
    t.wait_state("A", level_of_pa_volume(40000) // 2, "at start")

    # Speed button opens it, its Close button closes it.
    t.click(SPEED_BUTTON)
    readme = t.readme()
    wait_until(lambda: p.focused(p.control("push button", "Close", readme)), 5, "Close focused")
    t.change_behind("E", 30000)
    t.click_in_dialog(CLOSE_HELP)
    wait_until(lambda: not p.showing(readme), 5, "the read-me window to close")
    t.handler_ran("the read-me window closed by Close", "E", level_of_pa_volume(30000) // 2)

    # Help > About... opens it; the close box (openbox: Alt+F4) closes it.
    t.menu("Help", "About...")
    readme = t.readme()
    wait_until(lambda: d.active_window() == p.window("dialog"), 5, "the read-me window active")
    t.change_behind("P", 20000)
    d.key("alt+F4")
    wait_until(lambda: not p.showing(readme), 5, "the read-me window to close by its close box")
    t.handler_ran("the read-me window closed by the close box", "P", level_of_pa_volume(20000) // 2)

    # A click into the main window while the read-me window has the focus; then back and Close.
    t.click(SPEED_BUTTON)
    readme = t.readme()
    wait_until(lambda: d.active_window() == p.window("dialog"), 5, "the read-me window active")
    t.move_dialog_aside()
    t.change_behind("A", 50000)
    t.click(NEUTRAL)
    t.handler_ran("a click into the main window", "A", level_of_pa_volume(50000) // 2)
    check(p.showing(readme), "the read-me window stays open")
    t.click_in_dialog((176, 100))  # into the text
    wait_until(lambda: d.active_window() == p.window("dialog"), 5, "the read-me window active again")
    t.change_behind("E", 10000)
    stays(lambda: t.state() == ("A", level_of_pa_volume(50000) // 2), SETTLE,
          "the read-me window's activation runs nothing of the main window")
    t.click_in_dialog(CLOSE_HELP)
    t.handler_ran("the read-me window closed after a round trip", "E", level_of_pa_volume(10000) // 2)
    t.exit()


def test_no_activation(d):
    """Coming back from another program, a message box, a minimised state or a menu runs nothing."""
    t = Tuner(d, settings=b"A\r\n", sink_volume=40000)
    p = t.p
    p.wait_main_active()
    start = ("A", level_of_pa_volume(40000) // 2)
    t.wait_state(*start, "at start")
    main = p.window("main")

    # Another X client takes the focus: a click into the tuner brings it back.
    other = d.start_client(["xmessage", "-name", "tavrelother", "-geometry", "+10+10", "-default", "okay",
                      "Another program"], "xmessage")
    other_window = wait_until(lambda: (d.windows_of(other.pid, "tavrelother") or [None])[0], 10,
                              "the other program's window")
    try:  # openbox focuses a new window; if it did not, the user clicks into it
        wait_until(lambda: d.active_window() == other_window, 3, "the other program to have the focus")
    except Failure:
        d.click(*d.window_geometry(other_window)[:2])
        wait_until(lambda: d.active_window() == other_window, 10, "the other program to have the focus")
    # The tuner hears of the focus change a little after the window manager made it.
    wait_until(lambda: not p.main().getState().contains(d.atspi.STATE_ACTIVE), 10, "the tuner to be inactive")
    t.change_behind("E", 30000)
    t.click(NEUTRAL)
    t.handler_did_not_run("a click back from another program", *start)

    # The other program takes the focus again and ends: the window manager gives the focus back.
    d.click(*d.window_geometry(other_window)[:2])
    wait_until(lambda: d.active_window() == other_window, 10, "the other program to have the focus again")
    t.change_behind("P", 20000)
    d.key("Return")  # xmessage's default button
    other.wait(timeout=10)
    t.handler_did_not_run("the other program ending", *start)

    # A message box closed: the file goes missing, the read-me window's closing runs the handler,
    # which reports it; OK on the box runs nothing more.
    t.click(SPEED_BUTTON)
    t.readme()
    t.remove_settings()
    d.set_sink_volume(45000)
    t.click_in_dialog(CLOSE_HELP)
    box = p.alert()
    check(find(box, "label", "File not found.") is not None, "the error box says File not found.")
    t.change_behind("E", 25000)
    d.key("Return")
    wait_until(p.no_alert, 5, "the error box to close")
    t.handler_did_not_run("the error box closed", *start)

    # Minimise and restore.
    d.x("windowminimize", "--sync", main)
    wait_until(lambda: "HIDDEN" in run(["xprop", "-id", str(main), "_NET_WM_STATE"], env=d.env), 5,
               "the window minimised")
    t.change_behind("P", 35000)
    d.x("windowactivate", "--sync", main)
    t.handler_did_not_run("minimise and restore", *start)

    # Menu use: a menu opened and closed with Escape, and the menu bar by Alt.
    t.click_accessible(p.control("menu item", "Options"))
    wait_until(lambda: find(p.main(), "menu item", "Acoustic", showing=True), 5, "the Options menu open")
    t.change_behind("E", 15000)
    d.key("Escape", "Escape")
    t.handler_did_not_run("the Options menu closed by Escape", *start)
    d.key("alt", "Escape")
    t.handler_did_not_run("the menu bar by Alt and Escape", *start)

    # The observation itself works: the read-me window's closing runs the handler.
    t.click(SPEED_BUTTON)
    t.readme()
    t.click_in_dialog(CLOSE_HELP)
    t.handler_ran("the read-me window closed", "E", level_of_pa_volume(15000) // 2)
    t.exit()


def test_dialog(d):
    """The default-tone dialog: activations reload KORV.df after it was opened; OK saves the family."""
    t = Tuner(d, settings=b"A\r\n", sink_volume=40000)
    p = t.p
    p.wait_main_active()
    slider = level_of_pa_volume(40000) // 2
    t.wait_state("A", slider, "at start")

    # Opening it reloads the file at once (nothing sounds yet); no family is chosen in it.
    t.write_settings(b"E\r\n")
    t.menu("Options", "Preferences")
    dialog = t.default_dialog()
    wait_until(lambda: p.family_marks() == "E", 5, "the file reloaded on Preferences")
    check(not any(p.checked(p.control("radio button", n, dialog)) for n in DIALOG_RADIOS),
          "no family chosen in the dialog")
    check(p.focused(p.control("push button", "OK", dialog)), "OK has the focus")

    # Cancel: the main window's activation reloads the file; the volume is no longer read.
    t.change_behind("P", 30000)
    t.click_in_dialog(CANCEL_DEFAULT)
    wait_until(lambda: not p.showing(dialog), 5, "the dialog to close on Cancel")
    t.handler_ran("Cancel", "P", slider)
    check(t.settings() == b"P\r\n", "Cancel writes nothing")

    # The close box.
    t.menu("Options", "Preferences")
    dialog = t.default_dialog()
    wait_until(lambda: d.active_window() == p.window("dialog"), 5, "the dialog active")
    t.change_behind("A", 20000)
    d.key("alt+F4")
    wait_until(lambda: not p.showing(dialog), 5, "the dialog to close by its close box")
    t.handler_ran("the dialog's close box", "A", slider)

    # A click into the main window while the dialog is open, then back into the dialog.
    t.menu("Options", "Preferences")
    dialog = t.default_dialog()
    wait_until(lambda: d.active_window() == p.window("dialog"), 5, "the dialog active")
    t.move_dialog_aside()
    t.write_settings(b"E\r\n")
    t.click(NEUTRAL)
    t.handler_ran("a click into the main window", "E", slider)

    # Piano and OK save "P" CR LF; the main window follows at once.
    t.click_in_dialog(DIALOG_RADIOS["Piano"])
    wait_until(lambda: p.checked(p.control("radio button", "Piano", t.default_dialog())), 5, "Piano chosen")
    t.click_in_dialog(OK_DEFAULT)
    wait_until(lambda: not p.showing(dialog), 5, "the dialog to close on OK")
    check(t.settings() == b"P\r\n", f"KORV.df holds P CR LF, got {t.settings()!r}")
    t.handler_ran("OK", "P", slider)

    # With a tone sounding, an activation applies the file's family and the tone goes on in it.
    t.click_string("6th")
    wait_until(lambda: p.note() == "E", 5, "the 6th string")
    t.write_settings(b"A\r\n")
    t.click(SPEED_BUTTON)
    t.readme()
    t.click_in_dialog(CLOSE_HELP)
    t.handler_ran("the read-me window closed while a tone sounds", "A", slider)
    check(p.control("push button", "Stop").name == "Stop", "the tone still sounds")
    if tones_installed():
        measure_pitch(t, STRINGS[0][4], "6thA after the reload")
    else:
        sounding(t, "after-reload")
    t.exit()


def test_volume_slider(d):
    """The slider keys set the system volume; the system volume shows in the slider at start."""
    t = Tuner(d, settings=b"A\r\n", sink_volume=40000)
    p = t.p
    p.wait_main_active()
    check(p.slider() == level_of_pa_volume(40000) // 2, f"slider at start {p.slider()}")
    d.key("Tab", "Tab")
    wait_until(lambda: p.focused(p.control("slider", "Volume")), 5, "the slider focused by Tab")
    value = p.slider()
    for key, expected in (("Right", value + 1000), ("Left", value), ("Left", value - 1000),
                          ("Prior", value - 1000 + 2), ("Home", 0), ("End", 32767), ("Next", 32765)):
        d.key(key)
        target = pa_volume_of_level(2 * expected)
        wait_until(lambda: p.slider() == expected and d.sink_volume() == [target, target], 5,
                   f"{key}: slider {expected} and both sink channels at {target} "
                   f"(now {p.slider()}, {d.sink_volume()})")
        log(f"ok: {key}: slider {expected}, sink {target}")
    # The volume set by another program shows only after an activation of the main window.
    d.set_sink_volume(20000)
    stays(lambda: p.slider() == 32765, SETTLE, "the slider does not follow the system by itself")
    t.exit()


def test_keyboard_and_screen_reader(d):
    """What a keyboard user can reach and what a screen reader reads."""
    t = Tuner(d, settings=b"A\r\n", sink_volume=40000)
    p = t.p
    p.wait_main_active()
    main = p.main()

    # Names and descriptions.
    expect = [("push button", "Exit", "Exit The Program"), ("push button", "Stop", ""),
              ("push button", "Read Me Text", "Read Me Text"), ("slider", "Volume", "Set Volume"),
              ("text", "Current Note:", ""), ("label", "Current Note:", ""),
              ("label", "String To Tune", ""), ("label", "-   Volume  +", "")]
    expect += [("radio button", s[0], "") for s in STRINGS]
    for role, name, description in expect:
        c = p.control(role, name)
        check(c.description == description, f"{role} '{name}': description '{c.description}'")
    # The bevels are blank space: no frames, three unnamed fillers beside the controls.
    kids = [p.control("push button", "Exit").parent.getChildAtIndex(i)
            for i in range(p.control("push button", "Exit").parent.childCount)]
    check(not [k for k in kids if k.getRoleName() == "frame"], "no frame roles inside the window")
    fillers = [k for k in kids if k.getRoleName() == "filler"]
    check(len(fillers) == 3 and all(k.name == "" and k.description == "" for k in fillers),
          f"three silent bevels, got {[(k.getRoleName(), k.name) for k in fillers]}")
    check(not p.control("push button", "Read Me Text").getState().contains(d.atspi.STATE_FOCUSABLE),
          "the logo button stays out of the Tab order (Help > About... does the same)")
    log("ok: names and descriptions")

    # Tab order: Exit (initial), the strings (one stop), the slider; Stop joins once enabled.
    def focus_name():
        f = p.focused_control()
        return f.name if f else None
    check(focus_name() == "Exit", "Exit has the focus at start")
    def walk(key, expected):
        for name in expected:
            d.key(key)
            wait_until(lambda: focus_name() == name, 5, f"{key} to move the focus to {name} "
                       f"(order expected {expected}; now on {focus_name()})")
    walk("Tab", ["6th", "Volume", "Exit"])
    d.key("Tab")
    wait_until(lambda: focus_name() == "6th", 5, "6th")
    d.key("space")
    wait_until(lambda: p.note() == "E", 5, "Space on 6th plays it")
    note = p.control("text", "Current Note:")
    log(f"a screen reader reads the note as: '{note.name} {note.queryText().getText(0, -1)}'")
    d.key("Right")
    wait_until(lambda: p.note() == "A" and focus_name() == "5th", 5, "Right moves to 5th and plays it")
    walk("shift+Tab", ["Exit", "Stop", "Volume", "5th"])
    d.key("shift+Tab", "shift+Tab")
    wait_until(lambda: focus_name() == "Stop", 5, "Stop focused")
    d.key("space")
    wait_until(lambda: focus_name() == "Repeat", 5, "Space on Stop: the button reads Repeat")
    d.key("space")
    wait_until(lambda: focus_name() == "Stop", 5, "Space on Repeat: Stop again")

    # Menus from the keyboard: F10 and Alt; About... and Preferences.
    d.key("F10")
    wait_until(lambda: find(main, "menu item", "Acoustic", showing=True), 5, "F10 opens Options")
    d.key("Down", "Down", "Return")
    wait_until(lambda: p.family_marks() == "E", 5, "Electric chosen from the keyboard")
    d.key("alt")
    d.key("Right", "Down")
    wait_until(lambda: find(main, "menu item", "About...", showing=True), 5, "Alt, Right, Down opens Help")
    d.key("Return")
    readme = t.readme()
    close = p.control("push button", "Close", readme)
    check(close.description == "Close Window", "Close: Close Window")
    check(p.control("text", "Read Me Text", readme).queryText().getText(0, -1).strip()
          .startswith("Tavrel Guitar Tuner"), "the read-me text is readable")
    wait_until(lambda: p.focused(close), 5, "Close focused")
    d.key("Return")
    wait_until(lambda: not p.showing(readme), 5, "Return closes the read-me window")
    p.wait_main_active()
    d.key("F10", "Up", "Up", "Return")  # Up from the first item wraps to Listen..., then Preferences
    dialog = t.default_dialog()
    for name, description in (("OK", "Set Default"), ("Cancel", "Cancel/Close Window")):
        check(p.control("push button", name, dialog).description == description, f"{name}: {description}")
    for name in DIALOG_RADIOS:
        p.control("radio button", name, dialog)
    ok = p.control("push button", "OK", dialog)
    wait_until(lambda: p.focused(ok), 5, "OK focused in the dialog")
    d.key("Tab", "Tab")  # Cancel, then the family buttons
    wait_until(lambda: p.focused(p.control("radio button", "Acoustic", dialog)), 5, "Acoustic focused")
    d.key("Right", "Right", "space")
    wait_until(lambda: p.checked(p.control("radio button", "Piano", dialog)), 5, "Piano chosen by keys")
    d.key("Tab")
    wait_until(lambda: p.focused(ok), 5, "Tab to OK")
    d.key("space")
    wait_until(lambda: not p.showing(dialog), 5, "Space on OK saves and closes")
    check(t.settings() == b"P\r\n", f"saved {t.settings()!r}")
    wait_until(lambda: p.family_marks() == "P", 5, "Piano from the saved file")
    # Exit from the keyboard.
    d.key("Tab")
    wait_until(lambda: focus_name() in ("Exit", "Stop", "5th", "Volume"), 5, "a control focused")
    for _ in range(5):
        if focus_name() == "Exit":
            break
        d.key("Tab")
    check(focus_name() == "Exit", "Tab reaches Exit")
    d.key("space")
    check(p.proc.wait(timeout=10) == 0, "Space on Exit ends the program")


def test_screenshot(d):
    """A screenshot of each window; every control where the layout puts it (AT-SPI extents)."""
    t = Tuner(d, settings=b"A\r\n")
    p = t.p
    p.wait_main_active()
    problems = []

    def compare(window_acc, origin, table, label):
        ox, oy = origin
        for role, name, rect in table:
            c = find(window_acc, role, name) if not callable(name) else find(window_acc, role, pred=name)
            if c is None:
                problems.append(f"{label}: no {role} {name}")
                continue
            e = c.queryComponent().getExtents(d.atspi.DESKTOP_COORDS)
            got = (e.x - ox, e.y - oy, e.width, e.height)
            want = tuple(rect) + got[len(rect):]
            if got != want:
                problems.append(f"{label}: {role} {name if isinstance(name, str) else ''} at {got}, layout {rect}")

    def shot(wid, name):
        png = os.path.join(OUT, name)
        run(["import", "-window", str(wid), png], env=d.env, timeout=30)
        ident = run(["identify", "-format", "%w %h %k", png], timeout=30).split()
        log(f"screenshot {png}: {ident[0]}x{ident[1]}, {ident[2]} colours")
        check(int(ident[2]) > 8, f"{png} shows more than a blank window")
        return int(ident[0]), int(ident[1])

    def at(x, y, w, h):
        def pred(a):
            e = a.queryComponent().getExtents(d.atspi.DESKTOP_COORDS)
            return (e.x - ox, e.y - oy, e.width, e.height) == (x, y, w, h)
        return pred

    main_wid = p.window("main")
    size = shot(main_wid, "e2e-main-window.png")
    check(size[0] == 353, f"the main window is 353 wide, got {size}")
    ox, oy = p.client_origin(main_wid, 290)
    table = [("label", "Current Note:", (112, 32, 91, 16)), ("text", "Current Note:", (208, 24, 25, 24)),
             ("progress bar", None, (32, 64, 289, 25)), ("panel", None, (8, 112, 337, 97)),
             ("label", "String To Tune", (120, 136)),
             ("slider", "Volume", TRACKBAR), ("label", "-   Volume  +", (32, 264)),
             ("push button", "Stop", BUTTON2), ("push button", "Exit", BUTTON1),
             ("push button", "Read Me Text", SPEED_BUTTON),
             ("filler", at(8, 8, 337, 97), (8, 8, 337, 97)), ("filler", at(8, 224, 113, 57), (8, 224, 113, 57)),
             ("filler", at(224, 224, 121, 57), (224, 224, 121, 57))]
    # A radio button's accessible extent is its indicator and caption, so only its place is
    # compared, as for the labels.
    table += [("radio button", s[0], (s[1], s[2])) for s in STRINGS]
    compare(p.main(), (ox, oy), table, "main window")
    menubar = find(p.main(), "menu bar")
    e = menubar.queryComponent().getExtents(d.atspi.DESKTOP_COORDS)
    check(e.y + e.height == oy, "the client area starts under the menu bar")

    t.click(SPEED_BUTTON)
    readme = t.readme()
    wid = p.window("dialog")
    shot(wid, "e2e-readme-window.png")
    origin = p.client_origin(wid)
    check(d.window_geometry(wid)[2:] == (353, 309), "the read-me window is 353 x 309")
    compare(readme, origin, [("push button", "Close", CLOSE_HELP)], "read-me window")
    t.click_in_dialog(CLOSE_HELP)
    wait_until(lambda: not p.showing(readme), 5, "the read-me window closed")

    t.menu("Options", "Preferences")
    dialog = t.default_dialog()
    wid = p.window("dialog")
    shot(wid, "e2e-default-tone-dialog.png")
    check(d.window_geometry(wid)[2:] == (353, 150), "the dialog is 353 x 150")
    compare(dialog, p.client_origin(wid),
            [("push button", "OK", OK_DEFAULT), ("push button", "Cancel", CANCEL_DEFAULT)]
            + [("radio button", n, xy) for n, xy in DIALOG_RADIOS.items()], "dialog")
    check(not problems, "controls off their places:\n  " + "\n  ".join(problems))
    log("ok: every control at its place")
    t.exit()


LISTEN_TITLE = "Listen - Tavrel Guitar Tuner"


def detuned_tone(src, dst, cents_wanted):
    """The tone file played slower or faster: its rate in the header changed, so the sound server's
    resampler shifts every partial by the same ratio. Returns the true shift in cents."""
    import wave
    with wave.open(src) as w:
        params = w.getparams()
        frames = w.readframes(w.getnframes())
    rate = round(params.framerate * 2 ** (cents_wanted / 1200))
    with wave.open(dst, "wb") as w:
        w.setparams(params._replace(framerate=rate))
        w.writeframes(frames)
    return cents(rate, params.framerate)


class AtspiEvents:
    """AT-SPI events of one kind, as a screen reader gets them, with the time each arrived."""

    def __init__(self, d, kind):
        from gi.repository import GLib
        self.atspi = d.atspi
        self.context = GLib.MainContext.default()
        self.kind = kind
        self.seen = []
        self.t0 = time.monotonic()
        self.atspi.Registry.registerEventListener(self._event, kind)

    def _event(self, event):
        try:
            role, name = event.source.getRoleName(), event.source.name
        except Exception as e:
            role, name = None, repr(e)
        self.seen.append((time.monotonic() - self.t0, event.type, role, name))

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while self.context.pending():
                self.context.iteration(False)
            time.sleep(0.01)

    def close(self):
        self.atspi.Registry.deregisterEventListener(self._event, self.kind)


def listen_window(d, p):
    """The Listen window's X window (a search by its title also finds the main window)."""
    main = p.window("main")
    return wait_until(lambda: ([w for w in d.windows_of(p.pid, LISTEN_TITLE) if w != main] or [None])[0],
                      5, "the Listen window's X window")


def test_listen(d):
    """Options > Listen... from the keyboard; a detuned string read through AT-SPI; the
    announcements reach AT-SPI as name changes, at most about two a second; rule B around the
    window; closing it closes the microphone."""
    check(tones_installed(), "the tone sounds are installed")
    # A "guitar" input: what is played into the guitar sink is heard on its monitor.
    d.pactl("load-module", "module-null-sink", "sink_name=guitar", "rate=48000", "channels=1", "norewinds=1")
    d.pactl("set-default-source", "guitar.monitor")
    t = Tuner(d, settings=b"A\r\n", sink_volume=40000)
    p = t.p
    p.wait_main_active()
    t.wait_state("A", level_of_pa_volume(40000) // 2, "at start")
    events = AtspiEvents(d, "object:property-change:accessible-name")
    try:
        # The menu from the keyboard: Up from the first item wraps to the last, Listen...
        d.key("F10")
        wait_until(lambda: find(p.main(), "menu item", "Listen...", showing=True), 5, "Options open")
        d.key("Up", "Return")
        listen = wait_until(lambda: (p.toplevels(name=LISTEN_TITLE) or [None])[0], 10, "the Listen window")
        wait_until(lambda: d.active_window() != p.window("main", timeout=2), 5, "the Listen window active")
        t.change_behind("E", 30000)
        field = {n: p.control("text", n, listen) for n in ("Note", "String", "Cents", "Frequency", "Beats",
                                                            "Tuning", "Input state")}
        # A combo box is named by its current text under Linux; its label "Input:" names it
        # through the labelled-by relation.
        combo = find(listen, "combo box")
        check(combo is not None, "the input chooser")
        labels = [r.getTarget(i).name for r in combo.getRelationSet()
                  if r.getRelationType() == d.atspi.RELATION_LABELLED_BY for i in range(r.getNTargets())]
        check(labels == ["Input:"], f"the input chooser labelled by 'Input:', got {labels}")
        check(combo.name.startswith("Default input"), f"the default input preselected: '{combo.name}'")
        text = lambda n: field[n].queryText().getText(0, -1)  # noqa: E731
        wait_until(lambda: text("Input state").startswith("Listening to "), 10, "listening")
        check(text("Note") == "-", f"nothing heard yet: Note '{text('Note')}'")
        wait_until(lambda: len(d.pactl("list", "short", "source-outputs").split("\n")) >= 1
                   and d.pactl("list", "short", "source-outputs").strip(), 5, "the input open on the server")

        # The 6th string about 2 cents flat, played into the input.
        wav = d.path("6th-flat.wav")
        truth = detuned_tone(os.path.join(TONES, "6thA.wav"), wav, -2.0)
        player = d.start_client(["paplay", "--device=guitar", wav], "paplay")
        events.pump(1.5)
        readings = []
        while player.poll() is None and len(readings) < 15:
            readings.append({n: text(n) for n in field})
            events.pump(0.1)
        check(len(readings) >= 10, f"read {len(readings)} times while the string sounded")
        notes = {r["Note"] for r in readings}
        strings = {r["String"] for r in readings}
        values = sorted(float(r["Cents"]) for r in readings if r["Cents"] not in ("-", ""))
        check(notes == {"E2"} and strings == {"6th"}, f"note {notes}, string {strings}")
        median = values[len(values) // 2]
        log(f"AT-SPI read: {readings[len(readings) // 2]} (truth {truth:+.3f} cent)")
        check(abs(median - truth) <= 0.15, f"Cents read {median:+.1f}, truth {truth:+.3f}: {values}")
        check(all(re.fullmatch(r"\d+\.\d{3} Hz", r["Frequency"]) for r in readings), "Frequency like 82.407 Hz")
        check(all(r["Tuning"] == "Flat" for r in readings), f"Tuning {[r['Tuning'] for r in readings]}")
        check(all(r["Beats"] == "" for r in readings), "no beats without a reference")
        player.wait(timeout=10)
        events.pump(1.0)

        # What a screen reader was told: the status bar's name changes.
        said = [(at, name) for at, kind, role, name in events.seen
                if kind == "object:property-change:accessible-name" and role == "status bar"]
        log(f"AT-SPI name changes of the status bar: {[(round(at, 2), name) for at, name in said]}")
        check([name for _, name in said if name.startswith("E2, 6th string")],
              f"the note and string announced through AT-SPI: {said}")
        gaps = [b[0] - a[0] for a, b in zip(said, said[1:])]
        check(all(g >= 0.45 for g in gaps), f"announcements at most about two a second: gaps {gaps}")
        wait_until(lambda: text("Note") == "-", 10, "the string faded: Note '-' again")

        # Rule B: coming back from the Listen window (Escape) runs the main window's activation
        # handler, and the microphone closes.
        d.key("Escape")
        wait_until(lambda: not p.showing(listen), 5, "Escape closes the Listen window")
        t.handler_ran("the Listen window closed by Escape", "E", level_of_pa_volume(30000) // 2)
        wait_until(lambda: not d.pactl("list", "short", "source-outputs").strip(), 5,
                   "the input closed on the server")

        # Again from the menu by mouse; its close box (openbox: Alt+F4) closes it.
        t.menu("Options", "Listen...")
        wait_until(lambda: p.showing(listen), 10, "the Listen window again")
        wid = listen_window(d, p)
        wait_until(lambda: d.active_window() == wid, 5, "the Listen window active")
        t.change_behind("P", 20000)
        d.key("alt+F4")
        wait_until(lambda: not p.showing(listen), 5, "the close box closes the Listen window")
        t.handler_ran("the Listen window closed by its close box", "P", level_of_pa_volume(20000) // 2)
        wait_until(lambda: not d.pactl("list", "short", "source-outputs").strip(), 5,
                   "the input closed on the server")

        # Not modal: with the window open beside it, a click into the main window runs the main
        # window's handler and plays a string, and the Listen window stays open.
        t.menu("Options", "Listen...")
        wait_until(lambda: p.showing(listen), 10, "the Listen window a third time")
        wid = listen_window(d, p)  # a window closed by the window manager comes back as a new X window
        wait_until(lambda: d.active_window() == wid, 5, "the Listen window active")
        x, y, w, _ = d.window_geometry(p.window("main"))
        d.x("windowmove", wid, x + w + 40, y)
        wait_until(lambda: d.window_geometry(wid)[0] >= x + w + 20, 5, "the Listen window moved aside")
        t.change_behind("A", 50000)
        t.click_string("5th")
        t.handler_ran("a click into the main window", "A", level_of_pa_volume(50000) // 2)
        wait_until(lambda: p.note() == "A", 5, "the 5th string plays")
        check(p.showing(listen), "the Listen window stays open")
        sounding(t, "5thA-with-listening")
    finally:
        events.close()
    t.exit()


# --- installation ------------------------------------------------------------------------------

APP_ID = "org.tavrel.GuitarTuner"
PACKAGE = "tavrel-guitar-tuner"
ENTRY = f"share/applications/{APP_ID}.desktop"
METAINFO = f"share/metainfo/{APP_ID}.metainfo.xml"
ICONS = [f"share/icons/hicolor/scalable/apps/{APP_ID}.svg", f"share/icons/hicolor/32x32/apps/{APP_ID}.png"]
MAN_PAGES = {"share/man/man1/tavrel-guitar-tuner.1.gz": ["KORV.df", "--help", "--version"],
             "share/man/man1/tavrel-guitar-tuner-launcher.1.gz": ["KORV.df", "XDG_DATA_HOME",
                                                                    ".local/share/tavrel-guitar-tuner"]}
DOC = f"share/doc/{PACKAGE}"


def have(tool):
    return shutil.which(tool) is not None


def desktop_entry(path):
    """The keys of a menu entry's [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                keys[k] = v
    return keys


def gunzip(path):
    """The text of a file compressed the way Debian wants it (gzip -9n: no name, no time stamp)."""
    with open(path, "rb") as f:
        head = f.read(10)
    check(head[:2] == b"\x1f\x8b" and head[3] & 0x08 == 0 and head[4:8] == b"\0\0\0\0",
          f"{path} is gzip data without a file name or time stamp")
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return f.read()


def changelog_release(root):
    """Version and day (YYYY-MM-DD) of the changelog's latest entry."""
    text = gunzip(os.path.join(root, DOC, "changelog.gz"))
    m = re.match(r"tavrel-guitar-tuner \(([^)]+)\) \S+; urgency=\w+\n", text)
    check(m, f"the changelog starts with an entry of the package:\n{text[:200]}")
    sig = re.search(r"^ -- .+ <.+>  (.+)$", text, re.M)
    check(sig, "the changelog entry is signed with a date")
    day = email.utils.parsedate_to_datetime(sig.group(1)).strftime("%Y-%m-%d")
    return m.group(1), day


def check_metainfo(root):
    """The AppStream metainfo: the ID, launchable, licence and release agree with the rest of the
    installation, and appstreamcli accepts it as it stands (strict, and pedantic hints too)."""
    meta = os.path.join(root, METAINFO)
    c = ET.parse(meta).getroot()
    check(c.get("type") == "desktop-application" and c.findtext("id") == APP_ID, f"metainfo <id> {c.findtext('id')}")
    launch = c.find("launchable")
    check(launch is not None and launch.get("type") == "desktop-id" and launch.text == APP_ID + ".desktop",
          "the metainfo launches the menu entry")
    check(c.findtext("project_license") == "GPL-3.0-or-later", f"project_license {c.findtext('project_license')}")
    check(c.find("content_rating") is not None and c.find("keywords") is not None, "content rating and keywords stay")
    controls = sorted(x.text for x in c.iterfind("recommends/control"))
    check(controls == ["keyboard", "pointing"], f"input controls {controls}")
    releases = c.findall("releases/release")
    check(releases, "a release entry")
    version, day = changelog_release(root)
    check((releases[0].get("version"), releases[0].get("date")) == (version, day),
          f"the latest release {releases[0].attrib} is the changelog's {version} of {day}")
    if not have("appstreamcli"):
        log("SKIP appstreamcli validate: appstreamcli is not installed")
        return
    for mode in ("--strict", "--pedantic"):
        r = subprocess.run(["appstreamcli", "validate", "--no-net", mode, "--explain", meta],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, f"appstreamcli validate {mode}:\n{r.stdout}{r.stderr}")
        hints = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:", "I:", "P:")]
        log(f"appstreamcli validate {mode}: " + ("; ".join(hints) or "no issues"))


def pitch_modules(root):
    return glob.glob(os.path.join(root, "lib", "*", "tavrel-guitar-tuner", "tavrel-pitch.so"))


def check_installed_tree(root, prefix):
    """The files an installation puts under root (prefix = the prefix the entries name)."""
    files = ["bin/tavrel-guitar-tuner", "bin/tavrel-guitar-tuner-launcher", ENTRY, METAINFO, *ICONS, *MAN_PAGES,
             f"{DOC}/copyright", f"{DOC}/changelog.gz"]
    files += [f"share/tavrel-guitar-tuner/{s[0]}{f}.wav" for s in STRINGS for f in "AEP"]
    missing = [f for f in files if not os.path.isfile(os.path.join(root, f))]
    check(not missing, f"missing under {root}: {missing}")
    for exe in files[:2]:
        check(os.access(os.path.join(root, exe), os.X_OK), f"{exe} is executable")
    # The pitch analysis, loaded when the program first listens, where the program looks for it.
    modules = pitch_modules(root)
    check(len(modules) == 1, f"one pitch analysis module under {root}/lib/<triplet>/tavrel-guitar-tuner: {modules}")
    entry_path = os.path.join(root, ENTRY)
    entry = desktop_entry(entry_path)
    check(entry.get("Exec") == f"{prefix}/bin/tavrel-guitar-tuner-launcher", f"Exec names the launcher: {entry}")
    check(entry.get("Icon") == APP_ID and entry.get("Name") == TITLE, f"Name and Icon: {entry}")
    check(entry.get("StartupWMClass") == PACKAGE, f"StartupWMClass: {entry}")
    if have("desktop-file-validate"):
        out = run(["desktop-file-validate", entry_path], check_rc=False)
        check(out.strip() == "", f"desktop-file-validate: {out}")
    else:
        log("SKIP desktop-file-validate: desktop-file-utils is not installed")
    with open(os.path.join(root, ICONS[1]), "rb") as f:
        png = f.read(24)
    check(png[:8] == b"\x89PNG\r\n\x1a\n" and int.from_bytes(png[16:20], "big") == 32
          and int.from_bytes(png[20:24], "big") == 32, "the 32x32 icon is a 32 x 32 PNG")
    check_metainfo(root)
    for page, words in MAN_PAGES.items():
        text = gunzip(os.path.join(root, page)).replace("\\-", "-")
        absent = [w for w in words if w not in text]
        check(not absent, f"{page} does not mention {absent}")
    with open(os.path.join(root, DOC, "copyright"), encoding="utf-8") as f:
        text = f.read()
    check(text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
          and "\nLicense: GPL-3+\n" in text and "/usr/share/common-licenses/GPL-3" in text,
          "a machine-readable copyright file naming GPL-3+")
    # The program's version is the release's.
    out = run([os.path.join(root, "bin/tavrel-guitar-tuner"), "--version"],
              env={k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")})
    version, _ = changelog_release(root)
    check(out.startswith(f"tavrel-guitar-tuner {version}\n"), f"--version says {out.splitlines()[:1]}, changelog {version}")


def check_wm_class(d, p, entry_path):
    """Under X11 a desktop finds the window's menu entry by WM_CLASS: it must be StartupWMClass."""
    out = run(["xprop", "-id", str(p.window("main")), "WM_CLASS"], env=d.env)
    log(f"main window: {out.strip()}")
    m = re.match(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', out.strip())
    check(m, f"the main window has a WM_CLASS: {out}")
    wanted = desktop_entry(entry_path).get("StartupWMClass")
    check(m.group(2) == wanted and m.group(1) == wanted,
          f"WM_CLASS {m.groups()} is the menu entry's StartupWMClass {wanted}")


def test_install_and_launcher(d):
    """The installed tree, and the launcher the menu entry starts: it keeps KORV.df in the user's
    data folder, makes one holding "A" CR LF on the first launch, never overwrites one."""
    check_installed_tree(PREFIX, PREFIX)

    # The launcher's choices, with a stand-in program that reports where it was started.
    stub = d.path("stub", "bin")
    os.makedirs(stub)
    launcher = os.path.join(stub, "tavrel-guitar-tuner-launcher")
    with open(LAUNCHER, "rb") as src, open(launcher, "wb") as dst:
        dst.write(src.read())
    with open(os.path.join(stub, "tavrel-guitar-tuner"), "w") as f:
        f.write("#!/bin/sh\npwd\n")
    for f in os.listdir(stub):
        os.chmod(os.path.join(stub, f), 0o755)
    link = d.path("stub", "linked-launcher")
    os.symlink(launcher, link)
    home = d.env["HOME"]
    default_folder = os.path.join(home, ".local", "share", "tavrel-guitar-tuner")
    cases = [  # XDG_DATA_HOME, KORV.df before ("" = none, "->" = dangling link), how it is started
        (d.path("xdg"), "", launcher),
        (d.path("xdg"), "E\n", launcher),
        (None, "", launcher),
        ("relative/path", "P\r\n", launcher),
        (d.path("xdg2"), "->", launcher),
        (d.path("xdg3"), "", link),
    ]
    for xdg, before, how in cases:
        folder = os.path.join(xdg, "tavrel-guitar-tuner") if xdg and xdg.startswith("/") else default_folder
        settings = os.path.join(folder, "KORV.df")
        if os.path.lexists(settings):
            os.remove(settings)
        if before:
            os.makedirs(folder, exist_ok=True)
            if before == "->":
                os.symlink("nowhere", settings)
            else:
                with open(settings, "w", newline="") as f:
                    f.write(before)
        env = {k: v for k, v in d.env.items() if k != "XDG_DATA_HOME"}
        if xdg:
            env["XDG_DATA_HOME"] = xdg
        r = subprocess.run([how], env=env, cwd=d.dir, capture_output=True, text=True, timeout=10)
        what = f"XDG_DATA_HOME={xdg}, KORV.df before {before!r}, via {os.path.basename(how)}"
        check(r.returncode == 0, f"{what}: launcher failed: {r.stderr}")
        check(r.stdout.strip() == folder, f"{what}: started in {r.stdout.strip()}, not {folder}")
        if before == "->":
            check(os.path.islink(settings), f"{what}: the link is left alone")
        else:
            with open(settings, "rb") as f:
                data = f.read()
            want = before.encode() if before else b"A\r\n"
            check(data == want, f"{what}: KORV.df holds {data!r}, expected {want!r}")
    log("ok: the launcher's folder and first KORV.df")

    # The real launch from a desktop menu: the program runs in the data folder.
    data = d.path("data")
    folder = os.path.join(data, "tavrel-guitar-tuner")
    env = {"XDG_DATA_HOME": data}
    t = Tuner(d, settings=None, exe=LAUNCHER, cwd=d.path("elsewhere"), env=env)
    t.p.wait_main_active()
    stays(t.p.no_alert, SETTLE, "no error box: the launcher made KORV.df")
    check_wm_class(d, t.p, os.path.join(PREFIX, ENTRY))
    check(t.p.family_marks() == "A", "Acoustic from the new file")
    check(os.listdir(t.cwd) == [], "nothing written where the launcher was started")
    t.exit()
    with open(os.path.join(folder, "KORV.df"), "wb") as f:
        f.write(b"E\n")
    t = Tuner(d, settings=None, exe=LAUNCHER, cwd=d.path("elsewhere"), env=env)
    wait_until(lambda: t.p.family_marks() == "E", 10, "Electric: the program runs in the data folder")
    with open(os.path.join(folder, "KORV.df"), "rb") as f:
        check(f.read() == b"E\n", "an existing KORV.df is left as it is")
    t.exit()


def package_dir():
    return os.path.join(os.environ["TAVREL_E2E_BUILD"], "e2e-package")


def the_package():
    out = package_dir()
    debs = [f for f in os.listdir(out) if f.endswith(".deb")] if os.path.isdir(out) else []
    check(len(debs) == 1, f"one .deb in {out} (e2e_debian_package makes it), got {debs}")
    return os.path.join(out, debs[0])


def test_debian_package(d):
    """cpack's .deb: its control data and contents, and lintian's verdict (no error, no warning)."""
    build = os.environ["TAVREL_E2E_BUILD"]
    out = package_dir()
    shutil.rmtree(out, ignore_errors=True)
    t0 = time.monotonic()
    r = subprocess.run(["cpack", "-G", "DEB", "-B", out, "--config", os.path.join(build, "CPackConfig.cmake")],
                       capture_output=True, text=True, timeout=600, cwd=build)
    check(r.returncode == 0, f"cpack failed:\n{r.stdout}{r.stderr}")
    deb = the_package()
    log(f"built {os.path.basename(deb)} ({os.path.getsize(deb)} bytes) in {time.monotonic() - t0:.1f} s")
    names = ("Package", "Version", "Section", "Priority", "Maintainer", "Depends", "Recommends", "Architecture")
    info = run(["dpkg-deb", "-f", deb, *names])
    fields = dict(line.split(": ", 1) for line in info.strip().splitlines())
    check(fields.get("Package") == PACKAGE and fields.get("Section") == "sound"
          and fields.get("Priority") == "optional" and "<" in fields.get("Maintainer", ""), f"control fields: {fields}")
    depends = fields.get("Depends", "")
    for lib in ("libqt6widgets6", "libqt6gui6", "libqt6core6", "libpulse0", "libsndfile1", "libaubio5",
                "libfftw3-double3", "libc6", "fonts-liberation2"):
        check(lib in depends, f"Depends names {lib}: {depends}")
    check("pavucontrol" in fields.get("Recommends", "") and "pavucontrol" not in depends,
          f"pavucontrol recommended, not required: {fields}")
    listing = run(["dpkg-deb", "-c", deb])
    paths = sorted(line.split()[-1] for line in listing.splitlines())
    outside = [x for x in paths if not x.startswith("./usr/")]
    check(not outside, f"only /usr in the package: {outside}")
    root = d.path("root")
    run(["dpkg", "-x", deb, root], timeout=120)
    check_installed_tree(os.path.join(root, "usr"), "/usr")
    version, _ = changelog_release(os.path.join(root, "usr"))
    check(fields.get("Version") == version, f"the package's version {fields.get('Version')} is the release's {version}")
    sections = run(["readelf", "-S", "--wide", os.path.join(root, "usr/bin/tavrel-guitar-tuner")])
    check(".debug_info" not in sections and ".symtab" not in sections, "the packaged program is stripped")

    if not have("lintian"):
        log("SKIP lintian: lintian is not installed")
        return
    t0 = time.monotonic()
    r = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-info", "--pedantic", deb],
                       capture_output=True, text=True, timeout=600)
    tags = r.stdout.strip()
    log(f"lintian ({time.monotonic() - t0:.1f} s): " + (tags or "no tags"))
    bad = [line for line in tags.splitlines() if line[:2] in ("E:", "W:")]
    check(r.returncode == 0 and not bad, f"lintian (status {r.returncode}):\n{tags}\n{r.stderr}")


# A clean Debian 12 system for the package: the "apt" variant of mmdebstrap (the essential
# packages and apt) from Debian's mirror. The tree is made once per build directory and kept as a
# tar file, with the downloaded packages; every run unpacks it afresh.
DEBIAN_MIRROR = os.environ.get("TAVREL_DEBIAN_MIRROR", "http://deb.debian.org/debian")
DEBIAN_SECURITY = os.environ.get("TAVREL_DEBIAN_SECURITY_MIRROR", "http://deb.debian.org/debian-security")

# Runs a command inside the tree in a mount namespace of its own: /proc, /dev, the package cache
# and (for X, D-Bus and the sound server's sockets) the temporary folder are mounted into it; the
# mounts vanish with the namespace. $1 = the tree, $2 = the package cache, $3... = the command.
IN_TREE = r"""
set -e
root=$1; cache=$2; shift 2
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --bind "$cache" "$root/var/cache/apt/archives"
tmp=${TMPDIR:-/tmp}
mkdir -p "$root$tmp"
mount --rbind "$tmp" "$root$tmp"
exec chroot "$root" "$@"
"""


def in_tree(root, cache, *command):
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", IN_TREE, "in-tree", root, cache, *command]


def debian_tree(d):
    """A fresh clean Debian 12 tree under the test's folder, and the package cache."""
    state = os.path.join(os.environ["TAVREL_E2E_BUILD"], "e2e-debian12")
    base, cache = os.path.join(state, "base.tar"), os.path.join(state, "archives")
    os.makedirs(os.path.join(cache, "partial"), exist_ok=True)
    if not os.path.isfile(base):
        t0 = time.monotonic()
        suites = [f"deb {DEBIAN_MIRROR} bookworm main", f"deb {DEBIAN_MIRROR} bookworm-updates main",
                  f"deb {DEBIAN_SECURITY} bookworm-security main"]
        part = os.path.join(state, "base.part.tar")
        shutil.rmtree(part, ignore_errors=True)
        r = subprocess.run(["mmdebstrap", "--mode=root", "--variant=apt", "--format=tar", "--skip=cleanup/apt/lists",
                            "--setup-hook=mkdir -p \"$1\"/var/cache/apt/archives/",
                            f"--setup-hook=sync-in {cache} /var/cache/apt/archives/",
                            f"--customize-hook=sync-out /var/cache/apt/archives {cache}",
                            "bookworm", part, *suites],
                           capture_output=True, text=True, timeout=900)
        check(r.returncode == 0, f"mmdebstrap could not make a Debian 12 tree from {DEBIAN_MIRROR}:\n{r.stderr[-3000:]}")
        os.replace(part, base)
        log(f"made the Debian 12 base tree {base} ({os.path.getsize(base) >> 20} MiB) "
            f"in {time.monotonic() - t0:.1f} s")
    root = d.path("debian12")
    os.makedirs(root)
    t0 = time.monotonic()
    run(["tar", "-xf", base, "-C", root], timeout=300)
    shutil.copy("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))
    log(f"unpacked a fresh Debian 12 tree in {time.monotonic() - t0:.1f} s")
    return root, cache


def test_debian_install(d):
    """The .deb installed by apt, its dependencies resolved from Debian's mirror, on a clean Debian
    12 tree; the installed program runs there, its window matches the menu entry, 5thA plays."""
    if not have("mmdebstrap"):
        raise Skip("mmdebstrap is not installed: no clean Debian 12 tree to install the package on")
    deb = the_package()
    root, cache = debian_tree(d)
    shutil.copy(deb, os.path.join(root, "var", "tmp"))
    t0 = time.monotonic()
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8")
    # Fresh package lists when the mirror answers (else the tree's own, with the cached packages);
    # the dependencies only, as the package must run with them; the cache keeps current versions.
    r = subprocess.run(in_tree(root, cache, "sh", "-c",
                               "apt-get update -qq || echo 'apt-get update failed: the package lists of the tree are used'; "
                               "apt-get install -y -q --no-install-recommends "
                               f"/var/tmp/{os.path.basename(deb)} && apt-get autoclean -qq"),
                       capture_output=True, text=True, timeout=900, env=env)
    check(r.returncode == 0, f"apt-get install of the package failed:\n{r.stdout[-3000:]}{r.stderr[-3000:]}")
    added = re.search(r"(\d+) newly installed", r.stdout)
    log(f"apt installed the package and {int(added.group(1)) - 1 if added else '?'} dependencies "
        f"in {time.monotonic() - t0:.1f} s")
    status = run(in_tree(root, cache, "dpkg-query", "-W", "-f", "${Status} ${Version}", PACKAGE), env=env)
    check(status.startswith("install ok installed"), f"dpkg says: {status}")
    usr = os.path.join(root, "usr")
    check(os.path.isfile(os.path.join(usr, ENTRY)) and os.path.isfile(os.path.join(usr, "share/tavrel-guitar-tuner/5thA.wav")),
          "the menu entry and the tone sounds are installed")
    # The pitch analysis module finds every library it needs in the tree.
    for module in pitch_modules(usr):
        inside = "/usr/" + os.path.relpath(module, usr)
        out = run(in_tree(root, cache, "ldd", inside), env=env)
        check("not found" not in out and "libaubio" in out, f"ldd {inside}:\n{out}")

    # The program as the menu entry starts it, inside the tree, on this test's desktop.
    command = desktop_entry(os.path.join(usr, ENTRY))["Exec"]
    data = d.path("data")
    t = Tuner(d, settings=None, exe=in_tree(root, cache, command), cwd=d.path("elsewhere"),
              env={"XDG_DATA_HOME": data})
    t.p.wait_main_active()
    check(t.p.family_marks() == "A", "Acoustic from the launcher's new KORV.df")
    check_wm_class(d, t.p, os.path.join(usr, ENTRY))
    t.click_string("5th")
    wait_until(lambda: t.p.note() == "A", 5, "the 5th string")
    time.sleep(0.2)
    measure_pitch(t, 110.0, "5thA from the installed package")
    t.exit()


TESTS = {name[5:]: fn for name, fn in globals().items() if name.startswith("test_")}
NO_DESKTOP = {"no_display"}  # tests that run the program without any desktop


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in TESTS and sys.argv[1] != "--list":
        print(__doc__)
        print("tests:", " ".join(TESTS))
        return 2
    if sys.argv[1] == "--list":
        print("\n".join(TESTS))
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
        if name in NO_DESKTOP:
            TESTS[name](None)
            print(f"PASS {name} in {time.monotonic() - t0:.1f} s")
            return 0
        with Desktop(name) as d:
            log(f"{name}: desktop :{d.display} up in {time.monotonic() - t0:.1f} s")
            try:
                TESTS[name](d)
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


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end tests of the installed Tavrel Guitar Tuner on a private X desktop: the scenarios of
its windows (start-up, the error box, activation, the dialog, the volume, the keyboard and the
screen reader, listening, the look). The installation and the Debian package: package_e2e.py.

Usage: tuner_e2e.py <test name>     (tuner_e2e.py --list names the tests)

Environment: TAVREL_E2E_PREFIX   the install prefix holding bin/tavrel-guitar-tuner
             TAVREL_E2E_OUT      where screenshots go (the build directory)
             TAVREL_E2E_KEEP=1   keep each test's temporary folder (logs, recordings)

Each test starts its own Xvfb, openbox, D-Bus session and PulseAudio server, runs the program in
a temporary working directory, drives it with xdotool and reads it through AT-SPI, and ends every
process it started, also on failure. Exit status 77 means skipped (no X server can start).
"""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tuner  # noqa: E402
from desktop import (TITLE, Failure, check, find, level_of_pa_volume, log, pa_volume_of_level,  # noqa: E402
                     run, stays, wait_until)
from tuner import (BELOW_LOGO, BUTTON1, BUTTON2, CANCEL_DEFAULT, CLOSE_HELP, DIALOG_RADIOS,  # noqa: E402
                   NEUTRAL, OK_DEFAULT, OUT, PROGRAM, SETTLE, SPEED_BUTTON, STRINGS, TONES, TRACKBAR,
                   Tuner, cents, measure_pitch, silent, sounding, tones_installed)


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
    d.key("F10", "Up", "Up", "Up", "Return")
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
    d.key("F10", "Up", "Up", "Up", "Return")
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


TUNING_DIALOG = "Tuning - Tavrel Guitar Tuner"


def tuning_dialog(p):
    return wait_until(lambda: (p.toplevels("dialog", TUNING_DIALOG) or [None])[0], 10, "the Tuning dialog")


def test_tunings(d):
    """Options > Tuning... from the keyboard: in drop D, a D2 played into the input is read by the
    Listen window as the 6th string in tune, and drop D's 6th and, at A4 = 432 Hz, standard's 5th
    are measured on the sink; the choice kept for the next run."""
    check(tones_installed(), "the tone sounds are installed")
    d.pactl("load-module", "module-null-sink", "sink_name=guitar", "rate=48000", "channels=1", "norewinds=1")
    d.pactl("set-default-source", "guitar.monitor")
    t = Tuner(d, settings=b"A\r\n", sink_volume=40000)
    p = t.p
    p.wait_main_active()
    t.menu("Options", "Tuning...")
    dialog = tuning_dialog(p)
    check(find(dialog, name="Tuning") is not None and find(dialog, name="A4") is not None,
          "the list named 'Tuning' and the field named 'A4'")
    d.key("Down", "Return")  # Drop D, OK
    wait_until(lambda: not p.showing(dialog), 5, "the dialog to close on OK")

    # No reference sounds: the string a note belongs to comes from the chosen tuning alone. The
    # 6th string's tone slowed by two semitones is a D2 (73.416 Hz).
    t.menu("Options", "Listen...")
    listen = wait_until(lambda: (p.toplevels(name=LISTEN_TITLE) or [None])[0], 10, "the Listen window")
    field = {n: p.control("text", n, listen) for n in ("Note", "String", "Cents", "Tuning", "Input state")}
    text = lambda n: field[n].queryText().getText(0, -1)  # noqa: E731
    wait_until(lambda: text("Input state").startswith("Listening to "), 10, "listening")
    wav = d.path("D2.wav")
    truth = detuned_tone(os.path.join(TONES, "6thA.wav"), wav, -200.0) + 200.0  # against D2
    readings, player = read_while_playing(d, wav, field, text, time.sleep)
    check(len(readings) >= 10, f"read {len(readings)} times while the D2 sounded")
    log(f"AT-SPI read in drop D: {readings[len(readings) // 2]} (truth {truth:+.3f} cent)")
    check({r["Note"] for r in readings} == {"D2"} and {r["String"] for r in readings} == {"6th"},
          f"a D2 read as the 6th string in drop D: {[(r['Note'], r['String']) for r in readings]}")
    values = sorted(float(r["Cents"]) for r in readings)
    median = values[len(values) // 2]
    check(abs(median - truth) <= 0.15, f"Cents read {median:+.1f}, truth {truth:+.3f}: {values}")
    check(all(r["Tuning"] == "In tune (within 1 cent)" for r in readings),
          f"Tuning {[r['Tuning'] for r in readings]}")
    player.wait(timeout=10)
    wid = listen_window(d, p)
    wait_until(lambda: d.active_window() == wid, 5, "the Listen window active")
    d.key("Escape")
    wait_until(lambda: not p.showing(listen), 5, "Escape closes the Listen window")
    p.wait_main_active()

    t.click_string("6th")
    wait_until(lambda: p.note() == "D", 5, "the 6th string's note in drop D")
    time.sleep(2)  # made by the synthesiser when OK was pressed
    measure_pitch(t, 440 * 2 ** (-31 / 12), "6th in drop D")

    t.menu("Options", "Tuning...")
    dialog = tuning_dialog(p)
    d.key("Home", "Tab", "ctrl+a", "4", "3", "2", "Return")  # Standard, A4 = 432 Hz, OK
    wait_until(lambda: not p.showing(dialog), 5, "the dialog to close on OK")
    wait_until(lambda: p.note() == "E", 5, "the sounding 6th back in standard tuning")
    t.click_string("5th")
    wait_until(lambda: p.note() == "A", 5, "the 5th string")
    time.sleep(2)
    measure_pitch(t, 108.0, "5th at A4 = 432")
    t.exit()

    # The next run starts in that tuning.
    t = Tuner(d, settings=b"A\r\n", sink_volume=40000)
    t.p.wait_main_active()
    t.click_string("5th")
    wait_until(lambda: t.p.note() == "A", 5, "the 5th string after a restart")
    time.sleep(2)
    measure_pitch(t, 108.0, "5th at A4 = 432 after a restart")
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
    # Up from the first item wraps to Tuning..., then Listen..., then Preferences.
    d.key("F10", "Up", "Up", "Up", "Return")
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


def read_while_playing(d, wav, field, text, wait):
    """Plays `wav` into the "guitar" input and reads the Listen window's fields every 0.1 s from
    1.5 s on (`wait` lets the time pass), at most 15 times, while it sounds; returns the readings
    and the player."""
    player = d.start_client(["paplay", "--device=guitar", wav], "paplay")
    wait(1.5)
    readings = []
    while player.poll() is None and len(readings) < 15:
        readings.append({n: text(n) for n in field})
        wait(0.1)
    return readings, player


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
        # The menu from the keyboard: Up from the first item wraps to the last, Tuning..., then
        # Listen...
        d.key("F10")
        wait_until(lambda: find(p.main(), "menu item", "Listen...", showing=True), 5, "Options open")
        d.key("Up", "Up", "Return")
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
        readings, player = read_while_playing(d, wav, field, text, events.pump)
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


if __name__ == "__main__":
    sys.exit(tuner.main(__doc__, globals(), no_desktop={"no_display"}))

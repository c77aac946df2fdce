# SPDX-License-Identifier: GPL-3.0-or-later
"""A private desktop for end-to-end tests: an X server (Xvfb) with a window manager (openbox),
a D-Bus session with the accessibility bus, and a headless PulseAudio server with one null sink.
Programs started on it are driven from outside, the way a user does: xdotool for the mouse and
the keyboard, AT-SPI (pyatspi) to read what a screen reader reads.

Every process started here, and every process those start (the accessibility bus, the registry
daemon), carries a marker in its environment; closing the desktop ends them all by PID, also when
a test fails half-way.
"""

import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SKIP_RETURN_CODE = 77
TITLE = "Tavrel Guitar Tuner"
SINK = "nullsink"
PA_VOLUME_NORM = 65536


class Skip(Exception):
    """The test cannot run on this machine (no X server can start)."""


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate until it returns something true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def stays(predicate, duration, what, interval=0.1):
    """Checks that predicate stays true for duration seconds."""
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        if not predicate():
            raise Failure(f"no longer true: {what}")
        time.sleep(interval)


def log(message):
    print(message, flush=True)


def _read_line(fd, timeout):
    """One line from a pipe, or None when nothing complete came within timeout seconds."""
    data = b""
    deadline = time.monotonic() + timeout
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return None
        chunk = os.read(fd, 1)
        if not chunk:
            return None
        data += chunk
    return data.decode().strip()


def _pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[1][0] != "Z"
    except (FileNotFoundError, IndexError, ProcessLookupError):
        return False


def _end_pid(pid, timeout=3.0):
    """SIGTERM, then SIGKILL if the process lingers; waits until it is gone."""
    for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, 2.0)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:  # reap it if it is our child
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    return
            except ChildProcessError:
                pass
            if not _pid_alive(pid):
                return
            time.sleep(0.02)


def _marked_pids(marker):
    """PIDs of the processes whose environment carries our marker (never this process)."""
    found = []
    needle = f"TAVREL_E2E_MARK={marker}".encode() + b"\0"
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read() + b"\0":
                    found.append(int(entry))
        except OSError:
            pass
    return found


def run(args, timeout=10, check_rc=True, **kw):
    """Runs a short command; returns its stdout."""
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if check_rc and r.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def pa_volume_of_level(level):
    """The PulseAudio volume the program sets for a 16-bit level."""
    return round(level * PA_VOLUME_NORM / 65535)


def level_of_pa_volume(volume):
    """The 16-bit level the program reads for a PulseAudio volume."""
    return min(65535, round(volume * 65535 / PA_VOLUME_NORM))


class Desktop:
    """Xvfb + openbox + D-Bus session + PulseAudio. Use as a context manager."""

    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"tavrel-e2e-{name}-")
        os.chmod(self.dir, 0o700)
        self.marker = self.dir
        self.children = []  # Popen objects we started, in start order
        self.pulse_pid = None
        self.display = None
        self.programs = []
        self.env = None
        self._atspi = None

    # --- start-up ---------------------------------------------------------------------------

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _log(self, name):
        return open(self.path(name + ".log"), "ab")

    def _start(self):
        home = self.path("home")
        runtime = self.path("runtime")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700)
        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER",
                            "QT_QPA_PLATFORM", "SESSION_MANAGER", "XAUTHORITY")}
        env.update({
            "HOME": home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "TAVREL_E2E_MARK": self.marker,
            "LC_ALL": "C.UTF-8",
        })
        self.env = env
        self._start_xvfb()
        env["DISPLAY"] = f":{self.display}"
        self._start_dbus()
        self._start_openbox()
        self._start_pulse()
        # This process is an AT-SPI client of the same session: pyatspi connects on import.
        os.environ.update({k: env[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                               "PULSE_SERVER", "HOME", "XDG_CONFIG_HOME")})

    def start_client(self, args, name):
        """Starts another X client (or helper) on this desktop; it ends with the desktop."""
        p = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=self._log(name),
                             stderr=subprocess.STDOUT)
        self.children.append(p)
        return p

    def _start_xvfb(self):
        if not shutil.which("Xvfb"):
            raise Skip("Xvfb is not installed: no X server for the end-to-end tests")
        r, w = os.pipe()
        try:
            p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24",
                                  "-nolisten", "tcp", "-noreset"],
                                 env=self.env, pass_fds=(w,), stdin=subprocess.DEVNULL,
                                 stdout=self._log("xvfb"), stderr=subprocess.STDOUT)
        except OSError as e:
            raise Skip(f"Xvfb cannot start: {e}")
        os.close(w)
        self.children.append(p)
        line = _read_line(r, 15)
        os.close(r)
        if not line:
            with open(self.path("xvfb.log")) as f:
                raise Skip("Xvfb cannot start: " + f.read().strip()[-500:])
        self.display = int(line)

    def _start_dbus(self):
        p = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                             env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=self._log("dbus"))
        self.children.append(p)
        line = _read_line(p.stdout.fileno(), 10)
        check(line, "the D-Bus session daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = line

    def _start_openbox(self):
        self.start_client(["openbox", "--sm-disable"], "openbox")
        wait_until(lambda: "window id" in run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"],
                                              env=self.env, check_rc=False),
                   15, "openbox to manage the screen")

    def _start_pulse(self):
        runtime = self.env["XDG_RUNTIME_DIR"]
        script = os.path.join(runtime, "test.pa")
        with open(script, "w") as f:
            f.write("load-module module-native-protocol-unix\n"
                    f"load-module module-null-sink sink_name={SINK} rate=48000 channels=2 norewinds=1\n"
                    f"set-default-sink {SINK}\n"
                    f"set-default-source {SINK}.monitor\n")
        run(["pulseaudio", "-D", "-n", "-F", script, "--exit-idle-time=-1",
             f"--log-target=file:{self.path('pulse.log')}"], timeout=20, env=self.env)
        with open(os.path.join(runtime, "pulse", "pid")) as f:
            self.pulse_pid = int(f.read().strip())
        self.env["PULSE_SERVER"] = "unix:" + os.path.join(runtime, "pulse", "native")

    # --- shutdown ---------------------------------------------------------------------------

    def close(self):
        # Nothing interrupts the clean-up: no time limit, no second termination request.
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for prog in list(self.programs):
            prog.end()
        # Our clients and X programs first, the servers last.
        for p in reversed(self.children[1:]):
            _end_pid(p.pid)
        if self.pulse_pid:
            _end_pid(self.pulse_pid)
            sock = os.path.join(self.dir, "runtime", "pulse", "native")
            deadline = time.monotonic() + 5
            while os.path.exists(sock) and time.monotonic() < deadline:
                time.sleep(0.05)
        for pid in _marked_pids(self.marker):  # the accessibility bus, anything left over
            _end_pid(pid)
        if self.children:
            _end_pid(self.children[0].pid)  # Xvfb
        for p in self.children:
            try:
                p.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
            if p.stdout:
                p.stdout.close()
        left = _marked_pids(self.marker)
        if left:
            log(f"warning: processes left over: {left}")
        if os.environ.get("TAVREL_E2E_KEEP"):
            log(f"kept {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # --- X helpers --------------------------------------------------------------------------

    def x(self, *args, timeout=10):
        return run(["xdotool", *map(str, args)], timeout=timeout, env=self.env)

    def key(self, *keys):
        """Key strokes to the window that has the focus, as typed."""
        for k in keys:
            self.x("key", "--delay", "60", k)
            time.sleep(0.08)

    def click(self, x, y):
        # (no --sync: it waits for a motion event, and there is none when the pointer is there)
        self.x("mousemove", x, y)
        time.sleep(0.05)
        self.x("click", 1)

    def active_window(self):
        out = run(["xdotool", "getactivewindow"], env=self.env, check_rc=False).strip()
        return int(out) if out.isdigit() else None

    def window_geometry(self, wid):
        """Absolute position and size of a window's client area: (x, y, width, height)."""
        out = run(["xwininfo", "-id", str(wid)], env=self.env)
        v = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
                if line.startswith(key + ":"):
                    v[key] = int(line.split(":")[1])
        return (v["Absolute upper-left X"], v["Absolute upper-left Y"], v["Width"], v["Height"])

    def window_type(self, wid):
        return run(["xprop", "-id", str(wid), "_NET_WM_WINDOW_TYPE"], env=self.env, check_rc=False)

    def windows_of(self, pid, name=TITLE):
        out = run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", f"^{name}$"],
                  env=self.env, check_rc=False)
        return [int(w) for w in out.split()]

    # --- sound helpers ----------------------------------------------------------------------

    def pactl(self, *args):
        return run(["pactl", *map(str, args)], env=self.env)

    def set_sink_volume(self, volume):
        self.pactl("set-sink-volume", SINK, volume)

    def sink_volume(self):
        """The raw volumes of the sink's channels, e.g. [39999, 39999]."""
        out = self.pactl("get-sink-volume", SINK)
        first = out.splitlines()[0]
        values = []
        for part in first.split(",")[0:]:
            fields = part.split(":")
            if len(fields) >= 2:
                values.append(int(fields[-1].split("/")[0]))
        return values

    def record(self, seconds, wav):
        """Records what the sink plays for the given time into a WAV file."""
        p = subprocess.Popen(["parec", "--latency-msec=20", "-d", f"{SINK}.monitor",
                              "--file-format=wav", wav], env=self.env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=self._log("parec"))
        self.children.append(p)
        try:
            time.sleep(seconds)
        finally:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            self.children.remove(p)
        return wav

    # --- the program ------------------------------------------------------------------------

    def start_program(self, exe, cwd, env=None):
        prog = Program(self, exe, cwd, env or {})
        self.programs.append(prog)
        return prog

    @property
    def atspi(self):
        if self._atspi is None:
            import pyatspi  # noqa: import after the session's bus address is in the environment
            self._atspi = pyatspi
        return self._atspi


def median_pitch(wav):
    """The median frequency aubio's YIN finds in a recording (silent frames left out)."""
    out = run(["aubiopitch", "-p", "yin", "-B", "4096", "-H", "512", "-s", "-60", "-i", wav], timeout=60)
    freqs = [float(line.split()[1]) for line in out.splitlines() if len(line.split()) == 2]
    freqs = [f for f in freqs if f > 0]
    check(len(freqs) >= 20, f"too few pitched frames in {wav}: {len(freqs)}")
    return statistics.median(freqs)


def peak_level(wav):
    """The largest absolute sample of a 16-bit WAV file (0..32768)."""
    import array
    import wave
    with wave.open(wav) as w:
        check(w.getsampwidth() == 2, "16-bit recording expected")
        data = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        data.byteswap()
    return max((abs(s) for s in data), default=0)


class Program:
    """One run of the tuner on a desktop, with its windows as X windows and AT-SPI objects."""

    def __init__(self, desktop, exe, cwd, env):
        self.d = desktop
        self.cwd = cwd
        e = dict(desktop.env)
        e.update({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_QPA_PLATFORM": "xcb"})
        e.update(env)
        self.logpath = desktop.path(f"program-{len(desktop.programs)}.log")
        args = [exe] if isinstance(exe, str) else list(exe)  # a program, or a command that runs it
        self.proc = subprocess.Popen(args, cwd=cwd, env=e, stdin=subprocess.DEVNULL,
                                     stdout=open(self.logpath, "ab"), stderr=subprocess.STDOUT)
        self._app = None

    @property
    def pid(self):
        return self.proc.pid

    def end(self):
        if self.proc.poll() is None:
            _end_pid(self.proc.pid)
        if self in self.d.programs:
            self.d.programs.remove(self)

    def output(self):
        with open(self.logpath, errors="replace") as f:
            return f.read()

    # --- AT-SPI -----------------------------------------------------------------------------

    def app(self, timeout=20):
        if self._app is None:
            pyatspi = self.d.atspi

            def find():
                check(self.proc.poll() is None, f"the program ended ({self.proc.returncode}):\n{self.output()}")
                desktop = pyatspi.Registry.getDesktop(0)
                for i in range(desktop.childCount):
                    a = desktop.getChildAtIndex(i)
                    try:
                        if a is not None and a.get_process_id() == self.pid:
                            return a
                    except Exception:
                        pass
                return None

            self._app = wait_until(find, timeout, "the program on the accessibility bus", 0.2)
            # Read every property afresh: this client runs no event loop to keep a cache current.
            from gi.repository import Atspi
            Atspi.Accessible.set_cache_mask(self._app, Atspi.Cache.NONE)
        return self._app

    def toplevels(self, role=None, name=None):
        a = self.app()
        out = []
        for i in range(a.childCount):
            w = a.getChildAtIndex(i)
            if w is None or not self.showing(w):
                continue
            if (role is None or w.getRoleName() == role) and (name is None or w.name == name):
                out.append(w)
        return out

    def showing(self, acc):
        return acc.getState().contains(self.d.atspi.STATE_SHOWING)

    def main(self, timeout=20):
        return wait_until(lambda: (self.toplevels("frame", TITLE) or [None])[0], timeout,
                          "the main window on the accessibility bus", 0.1)

    def dialog(self, containing, timeout=10):
        """The visible dialog window that holds a button of this name (read-me: "Close",
        default-tone dialog: "OK")."""
        def get():
            for w in self.toplevels("dialog", TITLE):
                if find(w, "push button", containing, showing=True):
                    return w
            return None
        return wait_until(get, timeout, f"the dialog with '{containing}'")

    def alert(self, timeout=10):
        return wait_until(lambda: (self.toplevels("alert") or [None])[0], timeout, "a message box")

    def no_alert(self):
        return not self.toplevels("alert")

    def control(self, role, name, window=None):
        w = window or self.main()
        c = find(w, role, name)
        check(c is not None, f"no {role} '{name}' in '{w.name}'")
        return c

    def checked(self, acc):
        return acc.getState().contains(self.d.atspi.STATE_CHECKED)

    def focused(self, acc):
        return acc.getState().contains(self.d.atspi.STATE_FOCUSED)

    def enabled(self, acc):
        return acc.getState().contains(self.d.atspi.STATE_ENABLED)

    def family_marks(self):
        """The check marks of Options > Acoustic / Electric / Piano, e.g. "E" or "" (none)."""
        marks = ""
        for name, letter in (("Acoustic", "A"), ("Electric", "E"), ("Piano", "P")):
            if self.checked(self.control("menu item", name)):
                marks += letter
        return marks

    def slider(self):
        return int(self.control("slider", "Volume").queryValue().currentValue)

    def note(self):
        t = self.control("text", "Current Note:").queryText()
        return t.getText(0, -1)

    def focused_control(self, window=None):
        w = window or self.main()
        return find(w, pred=lambda a: self.focused(a))

    # --- X ----------------------------------------------------------------------------------

    def window(self, kind="main", timeout=10):
        """The X window id: kind "main" (normal window) or "dialog" (read-me or default tone)."""
        def get():
            for wid in self.d.windows_of(self.pid):
                t = self.d.window_type(wid)
                if (kind == "main") == ("_NET_WM_WINDOW_TYPE_DIALOG" not in t):
                    return wid
            return None
        return wait_until(get, timeout, f"the program's {kind} X window")

    def client_origin(self, wid, client_height=None):
        """Screen position of a window's client area (below the menu bar for the main window)."""
        x, y, w, h = self.d.window_geometry(wid)
        if client_height is not None:
            y += h - client_height
        return x, y

    def click_main(self, x, y):
        """A click at a position of the main window's client area (353 x 290 under the menu)."""
        ox, oy = self.client_origin(self.window("main"), 290)
        self.d.click(ox + x, oy + y)

    def click_in(self, wid, x, y):
        ox, oy = self.client_origin(wid)
        self.d.click(ox + x, oy + y)

    def main_active(self):
        try:
            return self.d.active_window() == self.window("main", timeout=2) and \
                self.main().getState().contains(self.d.atspi.STATE_ACTIVE)
        except Failure:
            return False

    def wait_main_active(self, timeout=10):
        wait_until(self.main_active, timeout, "the main window to be active")


def find(root, role=None, name=None, pred=None, showing=False, depth=0):
    """Depth-first search under an accessible for a role and name (or a predicate)."""
    import pyatspi
    if root is None or depth > 12:
        return None
    for i in range(root.childCount):
        c = root.getChildAtIndex(i)
        if c is None:
            continue
        if (role is None or c.getRoleName() == role) and (name is None or c.name == name) \
                and (pred is None or pred(c)) \
                and (not showing or c.getState().contains(pyatspi.STATE_SHOWING)):
            return c
        r = find(c, role, name, pred, showing, depth + 1)
        if r is not None:
            return r
    return None

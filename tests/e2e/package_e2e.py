#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""End-to-end tests of the Tavrel Guitar Tuner's installation: the installed tree and the
launcher the menu entry starts, the Debian package (cpack, lintian), and the package installed by
apt on a clean Debian 12 tree and run there. The windows' scenarios: tuner_e2e.py.

Usage: package_e2e.py <test name>     (package_e2e.py --list names the tests)

Environment: TAVREL_E2E_PREFIX   the install prefix holding bin/tavrel-guitar-tuner
             TAVREL_E2E_BUILD    the build directory (for the package tests)
             TAVREL_E2E_KEEP=1   keep each test's temporary folder (logs, recordings)
             TAVREL_DEBIAN_MIRROR, TAVREL_DEBIAN_SECURITY_MIRROR   the mirrors for the Debian 12 tree

Each test starts its own Xvfb, openbox, D-Bus session and PulseAudio server and ends every process
it started, also on failure. Exit status 77 means skipped (no X server can start, or for
debian_install no mmdebstrap).
"""

import email.utils
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tuner  # noqa: E402
from desktop import TITLE, Skip, check, log, run, stays, wait_until  # noqa: E402
from tuner import LAUNCHER, PREFIX, SETTLE, STRINGS, Tuner, measure_pitch  # noqa: E402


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


if __name__ == "__main__":
    sys.exit(tuner.main(__doc__, globals()))

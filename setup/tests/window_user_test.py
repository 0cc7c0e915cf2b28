#!/usr/bin/env python3
"""The Orindel window's choosers, clicks and keys as a user meets them, on a
private X server with a window manager and the platform's chooser (zenity),
typed into and cancelled with xdotool; the window's state file
(ORINDEL_TEST_STATE) is only read.

- return runs a page's main button and escape goes back where "Back" does;
  keyboard focus leaves a button that the page change disabled;
- one chooser at a time, titled with what it asks for; escape in the window
  closes it, and so does closing the window; Choose… of another row just
  after a chooser closed, its answer not in yet, opens that row's chooser;
- cancelling a chooser (escape, its Cancel button, closing its window)
  leaves the row, the done page's note and the launcher's notes as they were;
- a double click on Continue, Build or Try again does its step once: the
  second click does not land on the Cancel or Continue that appeared.

usage: window_user_test.py <Orindel> <test kits folder> <test inputs folder>
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../sample"))
from window_driver import (Window, check, failures, sample_session, type_location, wait_for,  # noqa: E402
                           with_zenity, work_seconds, xdo)
from record import whole_record  # noqa: E402

orindel, kits, inputs = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
PATHS = {"ambt": os.path.join(inputs, "ambt"), "vspr": os.path.join(inputs, "vspr"),
         "patch": os.path.join(inputs, "ThvlVspr_126a_English.exe")}


def need(what, ok):
    """A check that the rest of the run builds on."""
    if not check(what, ok):
        print(f"{len(failures)} failed; stopped")
        sys.exit(1)


def choosers(env):
    """The chooser windows on screen, by their titles."""
    ids = xdo(env, "search", "--onlyvisible", "--classname", "^zenity$").split()
    return {i: xdo(env, "getwindowname", i).strip() for i in ids}


def open_chooser(w, button):
    w.click(button)
    # A chooser that waits for the answer of the one before, then starts
    # on a machine busy with other tests, may take a while: as long as the
    # test may run.
    need(f"{button} opens a chooser", wait_for(lambda: len(choosers(w.env)) == 1, work_seconds()))
    # The chooser takes keys once it is drawn and active.
    time.sleep(1)
    return next(iter(choosers(w.env)))


def gone(w, what="the chooser is gone"):
    """Checks that no chooser is left, and closes what is."""
    if check(what, wait_for(lambda: not choosers(w.env), 10)):
        return
    for dialog in choosers(w.env):
        w.xdo("windowactivate", "--sync", dialog, "key", "Escape")
    need("the choosers left are closed", wait_for(lambda: not choosers(w.env), 10))


def choose(w, slot, path):
    """Types the path into the row's chooser."""
    type_location(w.env, open_chooser(w, "choose-" + slot), path)
    w.xdo("key", "Return")
    need(f"{slot} is chosen and accepted", w.wait(lambda s: s["inputs"][slot]["url"] == path and
                                                  s["inputs"][slot]["check"] == "ok", 60))
    gone(w)


# Ways to cancel the chooser, each typed into it.
CANCELS = [("escape", ["key", "Escape"]), ("its Cancel button", ["key", "alt+c"]),
           ("closing its window", ["key", "alt+F4"])]


def cancel(w, button, how):
    dialog = open_chooser(w, button)
    w.xdo("windowactivate", "--sync", dialog, *how)
    gone(w)


def key(w, name):
    w.xdo("windowactivate", "--sync", w.wid, "key", name)


def close_by_title_bar(w):
    """Clicks the close button at the trailing end of the window's title bar."""
    out = subprocess.run(["xprop", "-id", w.wid, "_NET_FRAME_EXTENTS"], env=w.env, capture_output=True,
                         text=True).stdout
    _, right, top, _ = (int(x) for x in out.split("=")[1].split(","))
    left, y, width, _ = w.geometry()
    w.xdo("mousemove", str(left + width + right - top // 2), str(y - top // 2), "click", "1")


def double_click(w, ident):
    """Both presses reach the window as one double click, however busy the
    machine: SDL on X11 counts clicks by when it reads them, so a window
    still drawing what the first click did would count the second as a
    click of its own. The window is held while they are sent, which is the
    busy window the guard is for."""
    v = w.view(ident)
    if not check(f"{ident} is shown", v is not None):
        return
    x, y = w.screen(v["x"] + v["w"] / 2, v["y"] + v["h"] / 2)
    w.xdo("mousemove", x, y)
    # The hover's frame is drawn before the window is held.
    start = quiet = time.monotonic()
    while time.monotonic() - quiet < 0.3 and time.monotonic() - start < 5:
        last = frame_time(w)
        time.sleep(0.1)
        if frame_time(w) != last:
            quiet = time.monotonic()
    os.kill(w.proc.pid, signal.SIGSTOP)
    drawn = frame_time(w)
    try:
        w.xdo("click", "--repeat", "2", "--delay", "80", "1")
    finally:
        os.kill(w.proc.pid, signal.SIGCONT)
    # What the state says from here on is after the clicks.
    wait_for(lambda: frame_time(w) != drawn, 10)


def frame_time(w):
    """When the window last wrote its state (after each frame)."""
    try:
        return os.stat(w.state_file).st_mtime_ns
    except OSError:
        return None


def ring_pixels(w, ident):
    """Focus-ring pixels (light blue on the dark window) in the band just
    above a button."""
    v = w.view(ident)
    band = w.shot({"x": v["x"] - 5, "y": v["y"] - 5, "w": v["w"] + 10, "h": 3})
    return sum(1 for p in band.getdata() if p[2] > 90 and p[2] > p[0] + 30)


def set_script(kit, name, text):
    with open(os.path.join(kit, "scripts", name), "w") as f:
        f.write(text)


def on_files_page(w):
    """Goes to the files page from the welcome page, by clicks."""
    if w.state()["page"] == "welcome":
        w.click("Continue")
    need("the files page shows", w.wait(lambda s: s["page"] == "files", 10))


def logs(data):
    return len(glob.glob(os.path.join(data, "logs", "setup-*.log")))


def install_game(data):
    os.makedirs(os.path.join(data, "game"))
    for f, text in (("Orindel-install.json", whole_record()), ("ambt.dat", "{}")):
        with open(os.path.join(data, "game", f), "w") as out:
            out.write(text)


with sample_session(os.path.join(kits, "ok"), "orindel-window-user-") as (tmp, env):
    kit, data = env["ORINDEL_KIT"], env["ORINDEL_DATA"]
    env = with_zenity(tmp, env)
    # The real chooser; while the flag file is there its answer comes late,
    # as from a chooser that is slow to end after its window closed.
    late_answer = os.path.join(tmp, "late-answer")
    wrappers = os.path.join(tmp, "bin")
    os.makedirs(wrappers)
    zenity = shutil.which("zenity", path=env.get("PATH"))
    with open(os.path.join(wrappers, "zenity"), "w") as f:
        f.write(f'#!/bin/sh\nif [ -e "{late_answer}" ]; then "{zenity}" "$@"; s=$?; sleep 3; exit $s; fi\n'
                f'exec "{zenity}" "$@"\n')
    os.chmod(os.path.join(wrappers, "zenity"), 0o755)
    env["PATH"] = wrappers + os.pathsep + env.get("PATH", "")
    # The kit's scripts take a second, so that a second click lands while
    # their step runs.
    ok_install = "import time\ntime.sleep(1)\n" + open(os.path.join(kit, "scripts", "native_install.py")).read()
    ok_build = "sleep 1\n" + open(os.path.join(kit, "scripts", "build_module.sh")).read()
    set_script(kit, "native_install.py", ok_install)
    set_script(kit, "build_module.sh", ok_build)

    # ---- the setup pages by keyboard.
    w = Window(orindel, env)
    need("the machine check passes", w.wait(lambda s: s["prereqs_ok"] and w.view("Continue", s)["enabled"], 60))
    key(w, "Return")
    check("return runs Continue on the welcome page", w.wait(lambda s: s["page"] == "files", 10))
    key(w, "Escape")
    check("escape goes back from the files page", w.wait(lambda s: s["page"] == "welcome", 10))
    key(w, "Tab")
    key(w, "Tab")
    check("Tab focuses Continue", wait_for(lambda: ring_pixels(w, "Continue") > 40, 10))
    key(w, "Return")
    need("return runs the focused Continue", w.wait(lambda s: s["page"] == "files", 10))
    check("Continue is disabled on the files page", w.view("Continue")["enabled"] is False)
    time.sleep(0.5)
    check(f"no focus ring on the disabled Continue ({ring_pixels(w, 'Continue')} pixels)",
          ring_pixels(w, "Continue") < 5)

    # ---- one chooser at a time, titled with what it asks for.
    dialog = open_chooser(w, "choose-ambt")
    title = choosers(w.env).get(dialog, "")
    check(f"the chooser says what it asks for ({title!r})", "Amber Tide installer" in title)
    # Out of the way of the window's buttons, which are then clicked.
    w.xdo("windowsize", "--sync", dialog, "300", "200", "windowmove", "--sync", dialog, "0", "0")
    left, top, width, _ = w.geometry()
    need("the chooser is beside the Choose… buttons",
         left + w.view("choose-patch")["x"] > 300 and top + w.view("choose-ambt")["y"] > 0)
    w.click("choose-vspr")
    w.click("choose-patch")
    time.sleep(3)
    check(f"Choose… while a chooser is open opens no other ({len(choosers(w.env))})", len(choosers(w.env)) == 1)
    key(w, "Escape")
    gone(w, "escape in the window closes the chooser")
    check("the rows are as they were", w.wait(lambda s: all(
        s["inputs"][slot]["url"] is None and s["inputs"][slot]["check"] == "none" for slot in PATHS), 10))
    for slot in PATHS:
        choose(w, slot, PATHS[slot])
    need("Continue is enabled", w.wait(lambda s: s["files_ok"] and w.view("Continue", s)["enabled"]))

    # ---- a double click on Try again: the files page, no install.
    set_script(kit, "native_install.py", "import sys, time\ntime.sleep(1)\nprint('install Ambt: failing')\nsys.exit(1)\n")
    w.click("Continue")
    need("the failed install shows", w.wait_work(lambda s: s["page"] == "work" and s["failure"] and not s["working"]))
    runs = logs(data)
    double_click(w, "Try again")
    # Back while a choice is checked again forgets it: the checks end first.
    w.wait_work(lambda s: s["page"] == "files" and not s["working"] and
                all(s["inputs"][slot]["check"] == "ok" for slot in PATHS))
    w.click("Back")
    check("Try again shows the files page, whose Back goes back",
          w.wait(lambda s: s["page"] == "welcome" and not s["working"], 30))
    check(f"no install started ({logs(data) - runs} more)", logs(data) == runs)
    set_script(kit, "native_install.py", ok_install)
    on_files_page(w)

    # ---- cancelled choosers change nothing.
    before = w.state()["inputs"]
    for slot, (how, keys) in zip(PATHS, CANCELS):
        cancel(w, "choose-" + slot, keys)
        time.sleep(0.5)
        s = w.state()
        check(f"cancelling the {slot} chooser by {how} leaves the rows ({s['inputs'][slot]})",
              s["inputs"] == before and w.view("Continue", s)["enabled"])

    # ---- Choose… of another row just after a chooser closed, before its
    # answer is in: that row's chooser opens once the answer is.
    open(late_answer, "w").close()
    cancel(w, "choose-ambt", ["key", "Escape"])
    os.remove(late_answer)
    dialog = open_chooser(w, "choose-vspr")
    title = choosers(w.env).get(dialog, "")
    check(f"it is the row's chooser ({title!r})", "Veiled Spire" in title)
    w.xdo("windowactivate", "--sync", dialog, "key", "Escape")
    gone(w)
    check("the rows are as they were", w.wait(lambda s: s["inputs"] == before, 10))

    for slot in PATHS:
        if w.state()["inputs"][slot]["check"] != "ok":
            choose(w, slot, PATHS[slot])

    # ---- a double click on Continue: installed and built once.
    need("Continue is enabled", w.wait(lambda s: s["files_ok"] and w.view("Continue", s)["enabled"]))
    double_click(w, "Continue")
    need("the install starts", w.wait(lambda s: s["page"] != "files", 10))
    w.wait_work(lambda s: not s["working"])
    s = w.state()
    check(f"the game is installed and built, nothing cancelled ({s['page']}, {s['failure']!r})",
          not s["working"] and s["page"] == "done" and s["failure"] is None)

    # ---- the done page's chooser: cancelled, then closed with the window.
    if w.state()["page"] == "done":
        cancel(w, "Add a map", ["key", "Escape"])
        time.sleep(0.5)
        check(f"a cancelled map chooser adds no note ({w.state()['map_note']!r})", w.state()["map_note"] is None)
        dialog = open_chooser(w, "Add a map")
        # The chooser is a dialog of the window, which keys cannot reach
        # while it is open: the window is closed by its title bar's button,
        # with the chooser moved off it.
        w.xdo("windowsize", "--sync", dialog, "300", "200", "windowmove", "--sync", dialog, "0", "0")
        close_by_title_bar(w)
        check("closing the window ends Orindel", wait_for(lambda: w.proc.poll() is not None, 10))
        gone(w, "the chooser goes with the window")
    _, err = w.close()
    check(f"no warning of a failed chooser ({err.strip()!r})", "file chooser" not in err)

    # ---- a double click on Build, then on Try again: each builds once.
    shutil.rmtree(data, ignore_errors=True)
    install_game(data)
    set_script(kit, "build_module.sh", "echo 'lifting the game code'\nsleep 1\nexit 11\n")
    w = Window(orindel, env)
    need("the work page offers Build", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    double_click(w, "Build")
    need("the build ends", w.wait_work(lambda s: s["failure"] and not s["working"]))
    check(f"it failed by itself, not cancelled ({w.state()['failure']!r})", "cancel" not in w.state()["failure"])
    set_script(kit, "build_module.sh", ok_build)
    double_click(w, "Try again")
    w.wait(lambda s: s["failure"] is None, 10)
    w.wait_work(lambda s: not s["working"])
    s = w.state()
    check(f"Try again builds the game, nothing cancelled ({s['page']}, {s['failure']!r})",
          s["page"] == "done" and not s["working"] and s["failure"] is None)
    w.close()

    # ---- the launcher's chooser.
    current = os.path.join(data, "build", "current")
    os.makedirs(current, exist_ok=True)
    with open(os.path.join(current, "thvl.dylib"), "w") as f:
        f.write("module")
    shutil.copy(os.path.join(kit, "stamp.txt"), os.path.join(current, "stamp.txt"))
    w = Window(orindel, env)
    need("the launcher shows", w.wait(lambda s: s["launcher"]))
    for how, keys in CANCELS:
        cancel(w, "Install New Maps", keys)
        time.sleep(0.5)
        check(f"cancelling the maps chooser by {how} imports nothing ({w.state()['import_notes']})",
              w.state()["import_notes"] == [])
    # Clicked again once the chooser's window closed, before its answer is
    # in (a chooser slow to end): the click is not lost.
    open(late_answer, "w").close()
    cancel(w, "Install New Maps", ["key", "Escape"])
    os.remove(late_answer)
    dialog = open_chooser(w, "Install New Maps")
    w.xdo("windowactivate", "--sync", dialog, "key", "Escape")
    gone(w)
    w.close()

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)

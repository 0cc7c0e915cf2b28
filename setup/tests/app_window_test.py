#!/usr/bin/env python3
"""The Orindel window on the test kits, on a private X server with a window
manager (openbox, with F11 bound to its full-screen toggle), clicked with
xdotool and read from its state file and screenshots (Pillow):

- full screen: the content keeps its size, centred on the background colour,
  and takes clicks where it is drawn; back in a window, the window shows the
  content again, not the full-screen frame; the same for a window that the
  X server resizes with no window manager;
- a failed build: the log tail opens at its newest line and shows a line
  longer than the view whole; "Back" to the welcome page, then "Continue",
  offers "Build" again;
- a failed install: a folder removed before "Try again" is checked again;
- the launcher: ten maps chosen at once in the platform's chooser leave its
  buttons in the window;
- a window that goes away (asked to close and destroyed, or destroyed
  alone): the run ends as after a close, and no frame is drawn after.

usage: app_window_test.py <Orindel with the tests' table> <test kits folder> <test inputs folder>
                          <the frame-counting library>
"""
import ctypes
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../sample"))
from PIL import ImageGrab  # noqa: E402

import window_driver  # noqa: E402
from window_driver import check, failures, log_rows, pixels_near, wait_for  # noqa: E402
from xserver import start_x  # noqa: E402
from record import whole_record  # noqa: E402

orindel, kits, inputs, count_frames = sys.argv[1:5]
ABYSS, ASH, EMBER = (0x05, 0x08, 0x0E), (0xA7, 0xAF, 0xBC), (0xE5, 0x9A, 0x5B)
SCREEN = (1024, 768)


def start_wm(env, tmp):
    """openbox with its own settings: F11 toggles full screen."""
    with open("/etc/xdg/openbox/rc.xml") as f:
        rc = f.read()
    rc = rc.replace("<keyboard>", '<keyboard><keybind key="F11"><action name="ToggleFullscreen"/></keybind>', 1)
    config = os.path.join(tmp, "openbox.xml")
    with open(config, "w") as f:
        f.write(rc)
    ready = os.path.join(tmp, "wm-ready")
    wm = subprocess.Popen(["openbox", "--config-file", config, "--startup", "touch " + ready], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: os.path.exists(ready), 30):
        sys.exit("the window manager did not start")
    return wm


def kit_copy(tmp, source, name):
    kit = os.path.join(tmp, "kit-" + name)
    shutil.copytree(os.path.join(kits, source), kit)
    return kit


def installed(tmp, name):
    data = os.path.join(tmp, "data-" + name)
    os.makedirs(os.path.join(data, "game"))
    for f, text in (("Orindel-install.json", whole_record()), ("ambt.dat", "{}")):
        with open(os.path.join(data, "game", f), "w") as out:
            out.write(text)
    return data


def differing(a, b, tolerance=40):
    """The share of pixels of two images of one size that differ."""
    if a.size != b.size:
        return 1.0
    da, db = a.getdata(), b.getdata()
    n = sum(1 for p, q in zip(da, db) if any(abs(p[i] - q[i]) > tolerance for i in range(3)))
    return n / (a.size[0] * a.size[1])


def screen(w):
    return ImageGrab.grab(xdisplay=w.env["DISPLAY"]).convert("RGB")


def settled_shot(w, crop=None):
    """The window once two screenshots a moment apart agree."""
    last = None
    for _ in range(40):
        image = w.shot() if crop is None else screen(w).crop(crop)
        if last is not None and differing(last, image, 0) == 0:
            return image
        last = image
        time.sleep(0.25)
    return last


def status(env):
    return subprocess.run([orindel, "--setup", "status"], env=env, capture_output=True, text=True).stdout.strip()


def full_screen(w, on):
    """Toggles full screen with the window manager's key; whether the manager
    took the window there (or back)."""
    def state():
        return subprocess.run(["xprop", "-id", w.wid, "_NET_WM_STATE"], env=w.env, capture_output=True,
                              text=True).stdout
    w.xdo("windowactivate", "--sync", w.wid)
    w.xdo("key", "F11")
    return check(f"the window manager {'enters' if on else 'leaves'} full screen",
                 wait_for(lambda: ("_NET_WM_STATE_FULLSCREEN" in state()) == on, 20))


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_and_destroy(display, window):
    """Asks a window to close as a window manager does (WM_DELETE_WINDOW),
    then destroys it, as another client of the X server may."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
    x11.XDestroyWindow(dpy, window)
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)


def destroy(display, window):
    """Destroys a window, as another client of the X server may."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    x11.XDestroyWindow(dpy, window)
    x11.XSync(dpy, 0)
    x11.XCloseDisplay(dpy)


def stopped_itself(pid):
    """Whether the process is stopped (its state T)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"
    except OSError:
        return False


def content_box(w):
    """Where the content of 760 by 560 belongs on the screen: the middle of
    the window."""
    x, y, width, height = w.geometry()
    left, top = x + (width - 760) // 2, y + (height - 560) // 2
    return (left, top, left + 760, top + 560)


xvfb, display = start_x()
wm = None
tmp = tempfile.mkdtemp(prefix="orindel-app-window-")
try:
    base = {k: v for k, v in os.environ.items() if not k.startswith("ORINDEL_")}
    base.update(DISPLAY=display, SDL_VIDEO_DRIVER="x11", SDL_RENDER_DRIVER="software",
                XDG_DATA_HOME=os.path.join(tmp, "xdg"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                XDG_CACHE_HOME=os.path.join(tmp, "cache"), ORINDEL_TEST_STATE=os.path.join(tmp, "state.json"),
                ORINDEL_TEST_MACHINE=window_driver.stand_in_machine(tmp))
    wm = start_wm(base, tmp)

    # ---- full screen and back, on an installed game that needs a build.
    env = dict(base, ORINDEL_DATA=installed(tmp, "full"), ORINDEL_KIT=kit_copy(tmp, "ok", "full"))
    w = window_driver.Window(orindel, env)
    check("the window opens on the work page with Build", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    # The first frame in full screen is drawn for it wherever the pointer
    # is: one outside the window brings no event that redraws it later.
    for pointer in ("outside", "inside"):
        windowed = settled_shot(w)
        x, y, width, height = w.geometry()
        if pointer == "outside":
            corner = (5, 5) if x > 5 and y > 5 else (SCREEN[0] - 5, SCREEN[1] - 5)
        else:
            corner = (x + width // 2, y + 10)
        w.xdo("mousemove", *map(str, corner))
        if not full_screen(w, True):
            break
        centred = wait_for(lambda: differing(screen(w).crop(content_box(w)), windowed) < 0.01, 20)
        check(f"full screen with the pointer {pointer} shows the content at its own size, centred "
              f"({differing(settled_shot(w, content_box(w)), windowed):.3f} differ)", centred)
        check(f"the window covers the screen ({w.geometry()})", w.geometry() == (0, 0) + SCREEN)
        left, top, right, bottom = content_box(w)
        whole = screen(w)
        margins = [whole.crop((0, 0, SCREEN[0], top)), whole.crop((0, bottom, SCREEN[0], SCREEN[1])),
                   whole.crop((0, top, left, bottom)), whole.crop((right, top, SCREEN[0], bottom))]
        check("the rest is the background colour",
              all(pixels_near(m, ABYSS, 3) == m.size[0] * m.size[1] for m in margins))
        if pointer == "outside":
            # The click lands on the button where it is drawn.
            b = w.view("Build")
            w.xdo("mousemove", str(left + int(b["x"] + b["w"] / 2)), str(top + int(b["y"] + b["h"] / 2)), "click", "1")
            check("Build, clicked in full screen, builds", w.wait_work(lambda s: s["page"] == "done"))
        done = settled_shot(w, content_box(w))
        if full_screen(w, False):
            shown = wait_for(lambda: w.geometry()[2:] == (760, 560) and differing(w.shot(), done) < 0.01, 20)
            check(f"back in a window, the window shows the content ({differing(settled_shot(w), done):.3f} differ)",
                  shown)
    w.close()

    # ---- a failed build, its log tail, and Build again from the welcome page.
    kit = kit_copy(tmp, "ok", "long")
    script = os.path.join(kit, "scripts", "build_module.sh")
    shutil.copy(script, script + ".good")
    why = ("error: /Users/someone/Library/Application Support/Orindel/build/work-1234/generated/gen_0003.cpp:"
           "1234:56: the file ends in the middle of a function: RECOGNISABLE END")
    with open(script, "w") as f:
        f.write('echo "Orindel game module long: 1 jobs"\necho "compiling 4 files"\n'
                'for i in $(seq 40); do echo "note $i"; done\n'
                f"echo '{why}'\nexit 14\n")
    env = dict(base, ORINDEL_DATA=installed(tmp, "long"), ORINDEL_KIT=kit)
    w = window_driver.Window(orindel, env)
    w.click("Build")
    check("the build fails", w.wait(lambda s: (s["failure"] or "").startswith("a file did not compile") and not s["working"], 30))
    w.click("details")
    check("the log tail opens", w.wait(lambda s: w.view("log-scroll", s) is not None and len(log_rows(w, s)[1]) > 40))
    s = w.state()
    port, rows = log_rows(w, s)
    last = rows[-1]
    check("the tail opens at its newest line",
          abs(last["y"] + last["h"] - (port["y"] + port["h"])) < 1 and s["lines"][-1] == why)
    check(f"the long line is shown whole, in {last['h']:.0f} points ({rows[0]['h']:.0f} a line)",
          last["h"] >= 2 * rows[0]["h"] - 1)
    check("clear of the indicator's strip", last["x"] + last["w"] <= port["x"] + port["w"] - 12)
    settled_shot(w)
    tail_end = w.shot({"x": last["x"], "y": last["y"] + last["h"] / 2, "w": last["w"], "h": last["h"] / 2})
    check("its end is drawn", pixels_near(tail_end, ASH, 40) > 20)
    shutil.copy(script + ".good", script)
    w.click("Back")
    check("Back leads to the welcome page", w.wait(lambda s: s["page"] == "welcome" and s["prereqs_ok"], 30))
    w.click("Continue")
    check("Continue offers Build", w.wait(lambda s: s["page"] == "work" and (w.view("Build", s) or {}).get("enabled"),
                                          10))
    w.click("Build")
    check("which builds the game", w.wait_work(lambda s: s["page"] == "done") and status(env) == "ready")
    w.close()

    # ---- a failed install, and a folder removed before Try again.
    kit = kit_copy(tmp, "fail", "fail")
    with open(os.path.join(kit, "status"), "w") as f:
        f.write("2")
    ambt = os.path.join(tmp, "Amber Tide")
    shutil.copytree(os.path.join(inputs, "ambt"), ambt)
    chooser = os.path.join(tmp, "chooser.txt")
    env = dict(base, ORINDEL_DATA=os.path.join(tmp, "data-fresh"), ORINDEL_KIT=kit, ORINDEL_TEST_CHOOSER=chooser)
    w = window_driver.Window(orindel, env)
    with open(chooser, "w") as f:
        f.write("\n".join([ambt, os.path.join(inputs, "vspr"), os.path.join(inputs, "ThvlVspr_126a_English.exe")]) + "\n")
    check("the machine check passes", w.wait(lambda s: s["prereqs_ok"], 30))
    w.click("Continue")
    check("the game files page shows", w.wait(lambda s: s["page"] == "files"))
    for slot in ("ambt", "vspr", "patch"):
        # One at a time: a row being checked moves the rows below it.
        w.click("choose-" + slot)
        check(f"{slot} is accepted", w.wait(lambda s: s["inputs"][slot]["check"] == "ok", 30))
    check("the three inputs are accepted", w.wait(lambda s: s["files_ok"], 30))
    w.click("Continue")
    check("the install fails", w.wait(lambda s: s["failure"] is not None and not s["working"], 30))
    shutil.rmtree(ambt)
    w.click("Try again")
    check("Try again checks the removed folder again",
          w.wait(lambda s: s["page"] == "files" and s["inputs"]["ambt"]["check"] == "bad", 30))
    s = w.state()
    check("and keeps Continue disabled", w.view("Continue", s)["enabled"] is False and not s["files_ok"])
    row = w.view("choose-ambt", s)
    check("the row shows it in the warning colour",
          w.wait(lambda s: pixels_near(w.shot_rows(row["y"], row["y"] + row["h"] + 20), EMBER) > 30, 10))
    w.close()

    # ---- the launcher: ten maps at once, through the platform's chooser
    # (zenity), leave both buttons where they were.
    kit = kit_copy(tmp, "ok", "maps")
    data = installed(tmp, "maps")
    os.makedirs(os.path.join(data, "build", "current"))
    open(os.path.join(data, "build", "current", "thvl.dylib"), "w").close()
    shutil.copy(os.path.join(kit, "stamp.txt"), os.path.join(data, "build", "current", "stamp.txt"))
    maps = os.path.join(tmp, "maps")
    os.makedirs(maps)
    # No two names share a beginning, so that the chooser completes none.
    names = ["Alder", "Birch", "Cedar", "Dogwood", "Elm", "Fir", "Ginkgo", "Hazel", "Ivy", "Juniper"]
    for n, name in enumerate(names):
        with open(os.path.join(maps, name + ".qzx"), "wb") as f:
            f.write(b"HMZQ" + bytes([n]) * 256)
    # And one whose name the game could not open: refused, nothing written.
    unopenable = "\u5730\u56f3.qzx"
    with open(os.path.join(maps, unopenable), "wb") as f:
        f.write(b"HMZQ" + bytes([99]) * 256)
    refused = unopenable + ": Thornvale cannot open names with \"\u5730\" (U+5730): rename the file"
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = {k: v for k, v in base.items() if not k.startswith("SDL_") and k != "DBUS_SESSION_BUS_ADDRESS"}
    env.update(ORINDEL_DATA=data, ORINDEL_KIT=kit, HOME=home)
    w = window_driver.Window(orindel, env)
    check("the launcher shows", w.wait(lambda s: s["launcher"]))
    before = {i: w.view(i) for i in ("Install New Maps", "Start Game")}
    settled_shot(w)
    buttons = {i: w.shot(before[i]) for i in before}
    w.click("Install New Maps")
    if check("a chooser opens", wait_for(lambda: w.xdo("search", "--onlyvisible", "--classname", "^zenity$").split(),
                                          window_driver.work_seconds())):
        dialog = w.xdo("search", "--onlyvisible", "--classname", "^zenity$").split()[0]
        # The folder typed into the chooser, then all its files.
        w.xdo("windowactivate", "--sync", dialog)
        time.sleep(0.5)
        w.xdo("key", "ctrl+l")
        time.sleep(0.3)
        w.xdo("type", "--delay", "15", maps + "/")
        time.sleep(0.8)
        w.xdo("key", "Return")
        time.sleep(1)
        # A busy chooser may take the keys before it lists the folder (they
        # then go to its location field): they are sent again while it is open.
        for _ in range(10):
            w.xdo("key", "ctrl+a")
            time.sleep(0.5)
            w.xdo("key", "Return")
            if wait_for(lambda: not w.xdo("search", "--onlyvisible", "--classname", "^zenity$").split(), 3):
                break
    check(f"the ten maps are imported and the one the game could not open is refused ({w.state()['import_notes']})",
          w.wait(lambda s: sorted(s["import_notes"]) == sorted(["Added %s.qzx" % n for n in names] + [refused]), 30))
    check("the refused map was not written",
          sorted(os.listdir(os.path.join(data, "game", "Maps", "Download"))) == [n + ".qzx" for n in names])
    s = w.state()
    for i in before:
        v = w.view(i, s)
        check(f"{i} stays in the window, where it was ({v})",
              v is not None and v["y"] + v["h"] <= 330 and (v["x"], v["y"]) == (before[i]["x"], before[i]["y"]))
    settled_shot(w)
    check("both buttons look as before", all(differing(w.shot(before[i]), buttons[i]) < 0.01 for i in before))
    w.close()

    # ---- a window given another size with no manager in between: the X
    # server resizes it as asked.
    wm.terminate()
    wm.wait()
    wm = None
    env = dict(base, ORINDEL_DATA=installed(tmp, "sized"), ORINDEL_KIT=kit_copy(tmp, "ok", "sized"))
    w = window_driver.Window(orindel, env)
    check("the window opens on the work page with Build", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    windowed = settled_shot(w)
    w.xdo("windowsize", w.wid, "1000", "700")
    check("the window takes the size", wait_for(lambda: w.geometry()[2:] == (1000, 700), 20))
    check("the content keeps its size, in the middle",
          wait_for(lambda: differing(screen(w).crop(content_box(w)), windowed) < 0.01, 20))
    x, y, _, _ = w.geometry()
    left, top, right, bottom = content_box(w)
    check("beside it the background colour", pixels_near(screen(w).crop((x, y, right, top)), ABYSS, 3) ==
          (right - x) * (top - y) and pixels_near(screen(w).crop((x, y, left, bottom)), ABYSS, 3) == (left - x) * (bottom - y))
    w.xdo("windowsize", w.wid, "760", "560")
    check("back at its own size, the window shows the content",
          wait_for(lambda: w.geometry()[2:] == (760, 560) and differing(w.shot(), windowed) < 0.01, 20))
    w.close()

    # ---- a window that goes away: the X errors about it end nothing, the
    # run ends as after any close, and nothing is drawn into the window once
    # it is gone. Stopped right after a frame (the preloaded library), the
    # window is given another size, then asked to close and destroyed, or
    # destroyed alone as another client of the X server may; what it then
    # asks about its window fails with BadWindow.
    for how, gone in (("asked to close and destroyed", close_and_destroy), ("destroyed alone", destroy)):
        kit = kit_copy(tmp, "ok", "gone-" + gone.__name__)
        build = window_driver.Hold(tmp, "gone-" + gone.__name__)
        with open(os.path.join(kit, "scripts", "build_module.sh"), "w") as f:
            f.write('echo "Orindel game module gone: 1 jobs"\n' + build.shell())
        data = installed(tmp, "gone-" + gone.__name__)
        frames, pause = os.path.join(tmp, "frames-" + gone.__name__), os.path.join(tmp, "pause-" + gone.__name__)
        env = dict(base, ORINDEL_DATA=data, ORINDEL_KIT=kit)
        w = window_driver.Window(orindel, env, ["env", "LD_PRELOAD=" + count_frames, "COUNT_FRAMES_FILE=" + frames,
                                                "COUNT_FRAMES_PAUSE=" + pause])
        w.click("Build")
        if not check(f"{how}: the build runs", w.wait(lambda s: s["working"] and s["lines_added"] > 0, 30)):
            w.close()
            build.release()
            continue
        open(pause, "w").close()
        x, y, width, height = w.geometry()
        moves = iter(range(10**6))

        def stopped_after_a_frame():
            # Frames come while the page animates, or as the pointer moves
            # over the window.
            if stopped_itself(w.proc.pid):
                return True
            w.xdo("mousemove", str(x + width // 2 + next(moves) % 2 * 40), str(y + height // 2))
            return False
        stopped = wait_for(stopped_after_a_frame, 60)
        if check(f"{how}: stopped after a frame", stopped):
            before = os.path.getsize(frames)
            try:
                w.xdo("windowsize", w.wid, "700", "500")
                gone(env["DISPLAY"], int(w.wid))
            finally:
                os.kill(w.proc.pid, signal.SIGCONT)
            drawn = lambda: os.path.getsize(frames) - before
            ended = wait_for(lambda: w.proc.poll() is not None or drawn() > 0, window_driver.work_seconds())
            check(f"{how}: no frame drawn once the window is gone ({drawn()})", drawn() == 0)
            ended = ended and wait_for(lambda: w.proc.poll() is not None, 5)
            if not ended:
                w.proc.kill()
            _, err = w.close()
            check(f"{how}: the window closes as usual ({w.proc.returncode}, {err.strip()!r})",
                  ended and w.proc.returncode == 0 and "X Error" not in err)
            runs = sorted(glob.glob(os.path.join(data, "logs", "setup-*.log")), key=os.path.getmtime)
            last = open(runs[-1]).read().splitlines()[-1] if runs else ""
            check(f"{how}: its setup log ends as after any close ({last!r})", last == "stopped: the window was closed")
        else:
            # Not to stop later, when it is asked to end.
            if os.path.exists(pause):
                os.remove(pause)
            os.kill(w.proc.pid, signal.SIGCONT)
            w.close()
        build.release()
finally:
    if wm:
        wm.terminate()
        wm.wait()
    xvfb.kill()
    xvfb.wait()
    shutil.rmtree(tmp, ignore_errors=True)

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)

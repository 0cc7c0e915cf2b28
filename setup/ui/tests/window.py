#!/usr/bin/python3
"""The controls in a real window on a private X server: Tab focus and its
ring, space and return on the details toggle, a click anywhere in its row,
the pressed look of a prominent button, a disabled button that does nothing,
a click that gives the window the focus,
no redrawing while nothing changes, and at most 30 frames a second for a
moving bar. Input comes from xdotool, pixels from the X server (Pillow).

usage: window.py <orindel_ui_probe> <Orindel>"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

from PIL import ImageGrab

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import start_x  # noqa: E402

probe, orindel = sys.argv[1], sys.argv[2]
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAIL", what, flush=True)


class App:
    def __init__(self, display, *args):
        env = dict(os.environ, DISPLAY=display, SDL_RENDER_DRIVER="software", SDL_VIDEO_DRIVER="x11")
        env.pop("ORINDEL_REDUCE_MOTION", None)
        self.display = display
        self.proc = subprocess.Popen([probe, "window", *args], stdout=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda: any(l.startswith("state") for l in self.lines), "first frame")
        wid = self.xdo("search", "--sync", "--name", "^Orindel$").split()[0]
        geo = dict(kv.split("=") for kv in self.xdo("getwindowgeometry", "--shell", wid).split())
        self.origin = (int(geo["X"]), int(geo["Y"]))

    @property
    def controls(self):
        """Where the last drawn frame placed each control."""
        with self.cond:
            found = {}
            for l in self.lines:
                if l.startswith("control "):
                    _, name, x, y, w, h = l.split()
                    found[name] = tuple(float(v) for v in (x, y, w, h))
            return found

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.strip())
                self.cond.notify_all()

    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], capture_output=True, text=True, check=True,
                              env=dict(os.environ, DISPLAY=self.display)).stdout

    # Generous: each wait ends as soon as what it waits for has happened, and
    # a loaded machine may take seconds to draw a frame.
    def wait(self, pred, what, timeout=60):
        with self.cond:
            if not self.cond.wait_for(lambda: pred(), timeout):
                check(f"timed out waiting for {what}; last lines {self.lines[-3:]}", False)
                return False
        return True

    def state(self):
        with self.cond:
            states = [l for l in self.lines if l.startswith("state")]
        return dict(kv.split("=") for kv in states[-1].split()[1:])

    def frames(self):
        with self.cond:
            frames = [l for l in self.lines if l.startswith("frame")]
        return int(frames[-1].split()[1])

    def until(self, key, value):
        return self.wait(lambda: self.state_unlocked().get(key) == value, f"{key}={value}")

    def state_unlocked(self):
        states = [l for l in self.lines if l.startswith("state")]
        return dict(kv.split("=") for kv in states[-1].split()[1:]) if states else {}

    def settle(self):
        """Waits until no new frame has come for a moment (the screen then
        shows the last frame); false when frames keep coming for 30 s."""
        n, deadline = -1, time.monotonic() + 30
        while n != self.frames():
            if time.monotonic() > deadline:
                return False
            n = self.frames()
            time.sleep(0.25)
        return True

    def shot(self):
        self.settle()
        return ImageGrab.grab(xdisplay=self.display).convert("RGB")

    def px(self, im, x, y):
        return im.getpixel((self.origin[0] + int(x), self.origin[1] + int(y)))

    def move(self, x, y):
        self.xdo("mousemove", str(self.origin[0] + int(x)), str(self.origin[1] + int(y)))

    def close(self):
        self.proc.terminate()
        self.proc.wait(60)


def near(a, b, tol):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


GLIM = (0x88, 0xD3, 0xF9)
BONE = (0xEC, 0xE6, 0xD8)

xvfb, display = start_x()
try:
    app = App(display)
    # The window is active once it got the keyboard.
    app.move(5, 5)
    app.until("active", "1")
    x, y, w, h = app.controls["details"]
    ring_y = y - 3  # the ring lies 3 outside the control
    ring_x = x + w / 2
    tail_x, tail_y = x + 50, y + h + 14 + 20  # where the log tail appears when expanded

    def ring_strength(im):
        """How much of the glim colour the ring's top edge shows (its 1-point
        stroke may fall across two pixel rows)."""
        bg = app.px(im, ring_x, ring_y - 6)
        return sum((app.px(im, ring_x, ring_y + d)[2] - bg[2]) / (GLIM[2] - bg[2]) for d in (-1, 0, 1))

    im = app.shot()
    check(f"no ring while unfocused: {ring_strength(im):.2f}", abs(ring_strength(im)) < 0.05)

    app.xdo("key", "Tab")
    app.until("focused", "details")
    im = app.shot()
    check(f"ring at 0.9 when focused: {ring_strength(im):.2f}", abs(ring_strength(im) - 0.9) < 0.1)
    check("collapsed: no log tail", not near(app.px(im, tail_x, tail_y), BONE, 30))

    app.xdo("key", "space")
    app.until("expanded", "1")
    check("space shows the log tail", near(app.px(app.shot(), tail_x, tail_y), BONE, 10))
    app.xdo("key", "Return")
    app.until("expanded", "0")
    check("return hides it again", not near(app.px(app.shot(), tail_x, tail_y), BONE, 30))

    # Tab moves on to the enabled buttons and skips the disabled one.
    app.xdo("key", "Tab")
    app.until("focused", "go")
    app.xdo("key", "Tab")
    app.until("focused", "plain")
    app.xdo("key", "Tab")
    app.until("focused", "details")
    app.xdo("key", "shift+Tab")
    app.until("focused", "plain")

    # A click between the chevron and the title flips the flag too.
    app.move(x + 11, y + h / 2)
    app.xdo("click", "1")
    app.until("expanded", "1")

    # A prominent button looks pressed while the mouse is down on it. Hovering
    # is tracked but, as the button style says, changes nothing on screen.
    bx, by, bw, bh = app.controls["go"]
    sample = (bx + 4, by + bh - 4)  # inside, away from the label and the outline
    app.move(bx + bw / 2, by + bh + 80)
    app.until("hovered", "")
    away = app.shot()
    up = app.px(away, *sample)
    app.move(bx + bw / 2, by + bh / 2)
    app.until("hovered", "go")
    check("hover draws the button unchanged", app.px(app.shot(), *sample) == up)
    app.xdo("mousedown", "1")
    app.until("pressed", "go")
    down = app.px(app.shot(), *sample)
    check(f"pressed background is stronger {up} -> {down}", down[2] > up[2] + 8)
    app.xdo("mouseup", "1")
    app.until("clicks", "1")
    check("released background is back", near(app.px(app.shot(), *sample), up, 2))

    # The disabled button takes no click; a press that leaves the button does nothing.
    ox, oy, ow, oh = app.controls["off"]
    app.move(ox + ow / 2, oy + oh / 2)
    app.xdo("click", "1")
    app.move(bx + bw / 2, by + bh / 2)
    app.xdo("mousedown", "1")
    app.until("pressed", "go")
    app.move(bx + bw / 2, by + bh + 60)
    app.xdo("mouseup", "1")
    app.until("pressed", "")
    check(f"no click from a disabled button or a press dragged away: {app.state()}", app.state()["clicks"] == "1")

    # A click that gives the window the focus is a click, however late the
    # window reads it: held while it gets the focus and the press, it reads
    # both at once.
    wid = app.xdo("search", "--name", "^Orindel$").split()[0]
    other = App(display)
    app.until("active", "0")
    # The other window out of the way of the button.
    for w in app.xdo("search", "--name", "^Orindel$").split():
        if w != wid:
            app.xdo("windowmove", "--sync", w, "600", "420")
    app.move(bx + bw / 2, by + bh / 2)
    app.until("hovered", "go")
    os.kill(app.proc.pid, signal.SIGSTOP)
    try:
        app.xdo("windowfocus", wid, "click", "1")
    finally:
        os.kill(app.proc.pid, signal.SIGCONT)
    app.until("active", "1")
    check(f"the click that focused the window ran the button: {app.state()}", app.until("clicks", "2"))
    other.close()

    # Nothing moves: nothing is drawn.
    check("an idle window stops drawing", app.settle())
    n = app.frames()
    time.sleep(1.0)
    check(f"idle window drew {app.frames() - n} frames", app.frames() == n)
    app.close()

    # A sweeping bar animates, at most 30 frames a second.
    app = App(display, "bar")
    app.move(5, 5)
    app.until("active", "1")
    n, t0 = app.frames(), time.monotonic()
    time.sleep(2.0)
    drawn, spent = app.frames() - n, time.monotonic() - t0
    check(f"bar drew {drawn} frames in {spent:.2f} s", drawn <= 30 * spent + 2)
    # It keeps drawing by itself; how soon depends on the machine's load.
    app.wait(lambda: app.frames() >= n + 5, "the bar's next frames")
    # Another window takes the keyboard: the bar's window is inactive and its
    # animation pauses.
    other = App(display)
    other.move(5, 5)
    app.until("active", "0")
    check("an inactive window stops drawing", app.settle())
    n = app.frames()
    time.sleep(1.0)
    check(f"inactive window drew {app.frames() - n} frames", app.frames() == n)
    other.close()
    app.close()

    # The bench: one line after a second of warm-up and the measured span.
    env = dict(os.environ, DISPLAY=display, SDL_RENDER_DRIVER="software")
    # The span shown is the one measured: on a busy machine it runs past
    # the one asked for, never short of it.
    for seconds, least in [("1", 1.0), ("nan", 0.0)]:
        r = subprocess.run([orindel, "--setup", "bar-bench", seconds, "0.5"], capture_output=True, text=True, env=env,
                           timeout=60)
        line = r"active (true|false) cpu \d+\.\d{3} s over (\d+\.\d) s \((\d+\.\d|nan|inf) % of one core\)\n"
        m = re.fullmatch(line, r.stdout)
        check(f"bar-bench {seconds}: {r.returncode} {r.stdout!r}",
              r.returncode == 0 and m is not None and float(m.group(2)) >= least)
finally:
    xvfb.terminate()
    xvfb.wait(10)

sys.exit(1 if failures else 0)

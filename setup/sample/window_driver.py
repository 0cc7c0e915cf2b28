"""Drives the Orindel window on a private X server for the sample's window
tests: starts a window manager, runs one window and reads the state it
writes after each frame (ORINDEL_TEST_STATE), clicks its views with xdotool
and takes screenshots with Pillow."""
import contextlib
import fcntl
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import ImageGrab

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../ui/tests"))
from xserver import start_x  # noqa: E402

failures = []
_started = time.monotonic()


def work_seconds():
    """How long a wait for real work (an install, a build) may take: the
    rest of the test's own time (CTest's limit, handed over as
    TALVO_TEST_TIMEOUT) less a margin for what follows. A machine busy with
    other work is slower, not wrong."""
    limit = float(os.environ.get("TALVO_TEST_TIMEOUT", "600"))
    return max(60.0, _started + limit - 60 - time.monotonic())


def check(what, ok):
    if not ok:
        failures.append(what)
    print("ok  " if ok else "FAIL", what, flush=True)
    return ok


def wait_for(cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def pixels_near(image, color, tolerance=14):
    return sum(1 for p in image.getdata() if all(abs(p[i] - color[i]) < tolerance for i in range(3)))


class Hold:
    """A lock the test holds until it has looked at what a kit script does
    meanwhile: the script's wait (shell() or python()) returns once the
    test releases it, or ends, never on a clock that a busy machine
    outruns."""

    def __init__(self, tmp, name="hold"):
        self.path = os.path.join(tmp, name + ".lock")
        self._file = open(self.path, "w")
        fcntl.flock(self._file, fcntl.LOCK_EX)

    def shell(self):
        return f'flock -s "{self.path}" true\n'

    def python(self):
        return f"import fcntl\nfcntl.flock(open({self.path!r}), fcntl.LOCK_SH)\n"

    def release(self):
        self._file.close()


def start_wm(env, tmp):
    ready = os.path.join(tmp, "wm-ready")
    wm = subprocess.Popen(["openbox", "--startup", "touch " + ready], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if not wait_for(lambda: os.path.exists(ready), 30):
        sys.exit("the window manager did not start")
    return wm


@contextlib.contextmanager
def sample_session(sample_kit, prefix, with_server=False):
    """A private X server with a window manager, and a temporary folder with
    a copy of the sample kit and a data folder. Yields the folder and the
    environment of a window on them, whose only test switch is the state
    file (and with_server, the X server's process last)."""
    xvfb, display = start_x()
    wm = None
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        kit = os.path.join(tmp, "kit")
        shutil.copytree(sample_kit, kit)
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORINDEL_")}
        env.update(DISPLAY=display, ORINDEL_DATA=os.path.join(tmp, "data"), ORINDEL_KIT=kit,
                   XDG_DATA_HOME=os.path.join(tmp, "xdg"), XDG_CONFIG_HOME=os.path.join(tmp, "config"),
                   XDG_CACHE_HOME=os.path.join(tmp, "cache"), ORINDEL_TEST_STATE=os.path.join(tmp, "state.json"))
        wm = start_wm(env, tmp)
        yield (tmp, env, xvfb) if with_server else (tmp, env)
    finally:
        for root, dirs, _ in os.walk(tmp):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        if wm:
            wm.terminate()
            wm.wait()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def with_zenity(tmp, env):
    """The environment of a window that shows the platform's chooser
    (zenity), with nothing of the caller's display session and a home of
    its own, and whose machine check passes with stand-in Apple tools."""
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = {k: v for k, v in env.items() if not k.startswith("SDL_") and k != "DBUS_SESSION_BUS_ADDRESS"}
    env["HOME"] = home
    env["ORINDEL_TEST_MACHINE"] = stand_in_machine(tmp)
    return env


def stand_in_machine(tmp):
    """The ORINDEL_TEST_MACHINE of a machine whose check passes: a system
    version and stand-in Apple tools, made in tmp."""
    tools = os.path.join(tmp, "tools")
    os.makedirs(tools)
    for tool in ("xcode-select", "xcrun"):
        with open(os.path.join(tools, tool), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, tool), 0o755)
    return "14.5.0:" + tools


def type_location(env, dialog, path):
    """Types path into a zenity chooser's location field (without Return).
    It opens on recent files, where a typed path is not taken: it goes to
    the home folder first. Keys go to the focused window: the chooser, once
    activated."""
    xdo(env, "windowactivate", "--sync", dialog, "key", "alt+Home")
    time.sleep(0.5)
    xdo(env, "key", "ctrl+l")
    time.sleep(0.3)
    xdo(env, "type", "--delay", "15", path)
    time.sleep(1)


def selected_text(env):
    """The text selected on the display (the PRIMARY selection), which a
    chooser's field holds while text in it is selected, as a completion it
    added is; "" when none is."""
    try:
        out = subprocess.run(["xclip", "-o", "-selection", "primary"], env=env, capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        return ""
    return out.stdout.decode(errors="replace") if out.returncode == 0 else ""


def stacking(env):
    """The managed windows from the bottom up."""
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=env, capture_output=True,
                         text=True).stdout
    return [int(x.strip().rstrip(","), 16) for x in out.split("#")[-1].split()] if "#" in out else []


def above(env, upper, lower):
    order = stacking(env)
    return int(upper) in order and int(lower) in order and order.index(int(upper)) > order.index(int(lower))


def window_env(display, tmp, data, kit):
    """The environment of a window on display with the data folder data and
    the kit kit, under a home of its own in tmp; its state goes to
    tmp/state.json."""
    home = os.path.join(tmp, "home")
    os.makedirs(home, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORINDEL_")}
    env.update(DISPLAY=display, SDL_VIDEO_DRIVER="x11", SDL_RENDER_DRIVER="software", HOME=home,
               ORINDEL_DATA=data, ORINDEL_KIT=kit, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
               ORINDEL_TEST_STATE=os.path.join(tmp, "state.json"))
    return env


def xdo(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30).stdout


class Window:
    """One run of the Orindel window; its state is read from the file the
    window writes after each frame."""

    def __init__(self, orindel, env, prefix=()):
        self.env = env
        self.state_file = env["ORINDEL_TEST_STATE"]
        if os.path.exists(self.state_file):
            os.remove(self.state_file)
        if "ORINDEL_TEST_CHOOSER" in env:
            # Each window counts its choosers from the file's first line.
            open(env["ORINDEL_TEST_CHOOSER"], "w").close()
        self.proc = subprocess.Popen(list(prefix) + [orindel], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        if not wait_for(lambda: self.state() and self.proc.poll() is None, 60):
            sys.exit("the window did not start: " + (self.proc.communicate(timeout=10)[1] if self.proc.poll() else ""))
        wait_for(lambda: bool(self.xdo("search", "--onlyvisible", "--name", "^Orindel$").split()), 30)
        ids = self.xdo("search", "--onlyvisible", "--name", "^Orindel$").split()
        if not ids:
            sys.exit("no Orindel window")
        self.wid = ids[0]

    def xdo(self, *args):
        return xdo(self.env, *args)

    def state(self):
        try:
            with open(self.state_file) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait(self, cond, seconds=30):
        def holds():
            s = self.state()
            return s is not None and cond(s)
        return wait_for(holds, seconds)

    def wait_work(self, cond):
        """Waits for an install or a build to reach cond, for as long as
        the test may run."""
        return self.wait(cond, work_seconds())

    def geometry(self):
        """The window's inside on the screen (inside the manager's frame)."""
        out = subprocess.run(["xwininfo", "-id", self.wid], env=self.env, capture_output=True, text=True,
                             timeout=30).stdout
        info = dict(line.strip().split(": ", 1) for line in out.splitlines() if ": " in line)
        return tuple(int(info[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    def view(self, ident, state=None):
        for v in (state or self.state() or {}).get("views", []):
            if v["id"] == ident:
                return v
        return None

    def screen(self, x, y):
        """A point of the window on the screen."""
        left, top, _, _ = self.geometry()
        return str(left + int(x)), str(top + int(y))

    # Clicks closer together are a double click, whose second press the
    # window ignores when the first one changed its controls. The window
    # times them from when it handled each press, which under load is later
    # than the press was sent: the next click waits from whichever is later,
    # the last click sent or the window's last frame (the state file is
    # written after the frame that shows what the last click did).
    DOUBLE_CLICK_SECONDS = 0.6
    last_click = -1e9

    def click(self, ident):
        if not self.wait(lambda s: self.view(ident, s) is not None, 10):
            return check(f"{ident} is shown", False)
        try:
            handled = os.stat(self.state_file).st_mtime
        except OSError:
            handled = -1e9
        time.sleep(max(0.0, max(self.last_click, handled) + self.DOUBLE_CLICK_SECONDS - time.time()))
        v = self.view(ident)
        # A hand moves onto the control before it presses: the press waits
        # until the window has seen the pointer there (a window that reads a
        # move and a press together may place the press where the pointer
        # was before). The pointer goes a point beside the middle and then
        # to it, so that it moves even when it was already there.
        x, y = v["x"] + v["w"] / 2, v["y"] + v["h"] / 2
        self.xdo("mousemove", *self.screen(x - 1, y), "mousemove", *self.screen(x, y))
        if not self.wait(lambda s: s["hovered"] == ident):
            return check(f"the pointer on {ident} is seen there", False)
        self.last_click = time.time()
        self.xdo("click", "1")
        return True

    def shot(self, rect=None):
        x, y, w, h = self.geometry()
        image = ImageGrab.grab(xdisplay=self.env["DISPLAY"]).convert("RGB")
        if rect is None:
            return image.crop((x, y, x + w, y + h))
        return image.crop((x + int(rect["x"]), y + int(rect["y"]), x + int(rect["x"] + rect["w"]),
                           y + int(rect["y"] + rect["h"])))

    def shot_rows(self, top, bottom):
        """The window's full width between two heights."""
        return self.shot({"x": 0, "y": top, "w": self.geometry()[2], "h": bottom - top})

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        out, err = self.proc.communicate(timeout=30)
        return out, err

    def game_output(self):
        """After "Play" or "Start Game": the launcher replaced the window's process."""
        try:
            out, err = self.proc.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        if err.strip():
            print(err, end="")
        return out.splitlines() + ["exit=%d" % self.proc.returncode]


def log_rows(w, s):
    """The log tail's viewport and the rectangles of its lines."""
    rows = [v for v in s["views"] if v["id"].startswith("log-") and v["id"][4:].isdigit()]
    return w.view("log-scroll", s), sorted(rows, key=lambda v: int(v["id"][4:]))


def log_at_bottom(w, s):
    port, rows = log_rows(w, s)
    return bool(rows) and abs(rows[-1]["y"] + rows[-1]["h"] - (port["y"] + port["h"])) < 1


def log_at_top(w, s):
    port, rows = log_rows(w, s)
    return bool(rows) and abs(rows[0]["y"] - port["y"]) < 1


def check_log_scrolling(w):
    """On a work page whose log tail was open while a run added its lines,
    and is longer than its view: the tail followed the newest line; it
    scrolls with the wheel and by dragging its indicator."""
    s = w.state()
    port, rows = log_rows(w, s)
    check(f"the log is longer than its view ({len(rows)} lines)",
          bool(rows) and rows[-1]["y"] + rows[-1]["h"] - rows[0]["y"] > port["h"])
    check("the log tail followed the newest line", log_at_bottom(w, s))
    mid = w.screen(port["x"] + port["w"] / 2, port["y"] + port["h"] / 2)
    before = rows[0]["y"]
    w.xdo("mousemove", *mid, "click", "4")
    check("the wheel scrolls towards the first line", w.wait(lambda s: log_rows(w, s)[1][0]["y"] > before, 10))
    w.xdo("mousemove", *mid, "click", "--repeat", "60", "4")
    check("and stops at it", w.wait(lambda s: log_at_top(w, s), 10))
    w.xdo("mousemove", *mid, "click", "--repeat", "60", "5")
    check("the wheel scrolls back to the newest line", w.wait(lambda s: log_at_bottom(w, s), 10))
    strip = port["x"] + port["w"] - 4
    w.xdo("mousemove", *w.screen(strip, port["y"] + port["h"] - 3), "mousedown", "1")
    time.sleep(0.2)
    w.xdo("mousemove", *w.screen(strip, port["y"] + port["h"] / 2))
    time.sleep(0.2)
    w.xdo("mousemove", *w.screen(strip, port["y"] - 200), "mouseup", "1")
    check("dragging the indicator up shows the first line", w.wait(lambda s: log_at_top(w, s), 10))
    w.xdo("mousemove", *w.screen(strip, port["y"] + 3), "mousedown", "1")
    time.sleep(0.2)
    w.xdo("mousemove", *w.screen(strip, port["y"] + port["h"] + 200), "mouseup", "1")
    check("and down the newest", w.wait(lambda s: log_at_bottom(w, s), 10))

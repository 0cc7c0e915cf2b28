"""The Orindel window on a private X server, driven with xdotool: a fresh
data folder opens the setup flow at 760 by 560 and the background check of
the machine reaches the window; on an installed game, "Build" builds (the
test kit's script) and "Play" then starts the kit's launcher; "Cancel" stops
a running build and leaves the game unbuilt; a ready folder opens the
launcher at 560 by 330, whose "Start Game" and the return key start the game.

usage: app_test.py <Orindel> <test kits folder>"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import ImageGrab

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../ui/tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../sample"))
from window_driver import work_seconds  # noqa: E402
from xserver import start_x  # noqa: E402
from record import whole_record  # noqa: E402

orindel, kits = sys.argv[1], sys.argv[2]
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAIL", what, flush=True)


def wait_for(cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def ember_pixels(display, box):
    im = ImageGrab.grab(xdisplay=display).crop(box).convert("RGB")
    return sum(1 for p in im.getdata() if abs(p[0] - 0xE5) < 14 and abs(p[1] - 0x9A) < 14 and abs(p[2] - 0x5B) < 14)


class App:
    def __init__(self, display, data, kit):
        # A home of its own: nothing of the user's is read or written.
        home = os.path.join(os.path.dirname(data), "home")
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, DISPLAY=display, SDL_RENDER_DRIVER="software", SDL_VIDEO_DRIVER="x11",
                        ORINDEL_DATA=data, ORINDEL_KIT=kit, ORINDEL_TIMING="1", HOME=home,
                        XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_CACHE_HOME=os.path.join(home, "cache"),
                        ORINDEL_TEST_STATE=os.path.join(os.path.dirname(data), "state.json"))
        if os.path.exists(self.env["ORINDEL_TEST_STATE"]):
            os.remove(self.env["ORINDEL_TEST_STATE"])
        self.display, self.data, self.kit = display, data, kit
        start = time.monotonic()
        self.proc = subprocess.Popen([orindel], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        out = ""
        while not out.split() and time.monotonic() - start < 60 and self.proc.poll() is None:
            out = self.xdo("search", "--onlyvisible", "--name", "^Orindel$")
            time.sleep(0.05)
        self.startup = time.monotonic() - start
        if not out.split():
            sys.exit(f"no window: {self.proc.communicate(timeout=10)[0] if self.proc.poll() is not None else ''}")
        self.wid = out.split()[0]
        geo = dict(kv.split("=") for kv in self.xdo("getwindowgeometry", "--shell", self.wid).split())
        self.x, self.y, self.w, self.h = (int(geo[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        time.sleep(0.5)

    def xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30).stdout

    def click(self, x, y):
        self.xdo("mousemove", str(self.x + x), str(self.y + y))
        time.sleep(0.2)
        self.xdo("click", "1")
        time.sleep(0.3)

    def page(self):
        """The page the window last drew (its state file, written after each
        frame): a click is aimed at a page once it is on screen, which under
        load is well after the data folder changed."""
        try:
            with open(self.env["ORINDEL_TEST_STATE"]) as f:
                s = json.load(f)
        except (OSError, ValueError):
            return None
        return "launcher" if s["launcher"] else s["page"] + (" working" if s["working"] else "")

    def box(self):
        return (self.x, self.y, self.x + self.w, self.y + self.h)

    def status(self):
        return subprocess.run([orindel, "--setup", "status"], env=self.env, capture_output=True, text=True).stdout.strip()

    def close(self, what):
        if self.proc.poll() is None:
            self.proc.terminate()
        out, _ = self.proc.communicate(timeout=10)
        for line in out.splitlines():
            if line.startswith("first frame"):
                print(f"{what}: {line}", flush=True)


def kit_copy(tmp, name):
    kit = tempfile.mkdtemp(prefix="kit-" + name + "-", dir=tmp)
    os.rmdir(kit)
    shutil.copytree(os.path.join(kits, name), kit)
    return kit


def installed(tmp, name):
    data = os.path.join(tmp, "data-" + name)
    os.makedirs(os.path.join(data, "game"))
    for f, text in (("Orindel-install.json", whole_record()), ("ambt.dat", "{}")):
        with open(os.path.join(data, "game", f), "w") as out:
            out.write(text)
    return data


# The bottom-right button of each window: "Build", "Cancel", "Play"; "Start Game".
SETUP_RIGHT = (760 - 28 - 40, 560 - 28 - 17)
LAUNCHER_RIGHT = (560 - 24 - 40, 330 - 24 - 17)

xvfb, display = start_x()
try:
    with tempfile.TemporaryDirectory() as tmp:
        # A fresh folder: the setup flow, whose machine check arrives from
        # its background task (two rows fail on this machine).
        app = App(display, os.path.join(tmp, "fresh"), kit_copy(tmp, "ok"))
        print(f"start-up to a shown window: {app.startup:.2f} s")
        check(f"setup window size {app.w}x{app.h}", (app.w, app.h) == (760, 560))
        check("the machine's rows arrive", wait_for(lambda: ember_pixels(display, app.box()) > 30, work_seconds()))
        app.close("fresh folder")

        # Build, then play.
        kit = kit_copy(tmp, "ok")
        app = App(display, installed(tmp, "ok"), kit)
        check(f"needs a build ({app.status()})", app.status() == "needs-build")
        check("the work page offers Build", wait_for(lambda: app.page() == "work", 60))
        app.click(*SETUP_RIGHT)
        check("Build builds the game", wait_for(lambda: app.status() == "ready", work_seconds()))
        check("the window lives on and shows Play", wait_for(lambda: app.page() == "done", work_seconds()))
        app.click(*SETUP_RIGHT)
        launched = os.path.join(app.data, "launched.txt")
        check("Play starts the launcher", wait_for(lambda: os.path.exists(launched), work_seconds()))
        if os.path.exists(launched):
            check("with the game folder", "--game" in open(launched).read().split("\n"))
        app.close("build and play")

        # Cancel a running build.
        app = App(display, installed(tmp, "slow"), kit_copy(tmp, "slow"))
        check("the work page offers Build", wait_for(lambda: app.page() == "work", 60))
        app.click(*SETUP_RIGHT)
        check("the build runs", wait_for(lambda: app.page() == "work working", work_seconds()))
        time.sleep(1.5)
        check("no failure shown while building", ember_pixels(display, app.box()) < 5)
        app.click(*SETUP_RIGHT)
        marker = os.path.join(app.data, "build-terminated")
        check("Cancel ends the build script", wait_for(lambda: os.path.exists(marker), work_seconds()))
        check("the failure shows", wait_for(lambda: ember_pixels(display, app.box()) > 30, work_seconds()))
        check(f"the game stays unbuilt ({app.status()})", app.status() == "needs-build")
        check("the window lives on", app.proc.poll() is None)
        app.close("cancelled build")

        # A ready folder: the launcher.
        kit = kit_copy(tmp, "ok")
        data = installed(tmp, "ready")
        os.makedirs(os.path.join(data, "build", "current"))
        open(os.path.join(data, "build", "current", "thvl.dylib"), "w").close()
        shutil.copy(os.path.join(kit, "stamp.txt"), os.path.join(data, "build", "current", "stamp.txt"))
        launched = os.path.join(data, "launched.txt")
        app = App(display, data, kit)
        check(f"launcher window size {app.w}x{app.h}", (app.w, app.h) == (560, 330))
        check("the launcher shows", wait_for(lambda: app.page() == "launcher", 60))
        app.click(*LAUNCHER_RIGHT)
        check("Start Game starts the launcher", wait_for(lambda: os.path.exists(launched), work_seconds()))
        app.close("launcher")
        os.remove(launched)
        app = App(display, data, kit)
        check("the launcher shows again", wait_for(lambda: app.page() == "launcher", 60))
        app.xdo("windowfocus", "--sync", app.wid)
        app.xdo("key", "--window", app.wid, "Return")
        check("Return starts the launcher", wait_for(lambda: os.path.exists(launched), work_seconds()))
        app.close("launcher")
finally:
    xvfb.kill()
    xvfb.wait()

sys.exit(1 if failures else 0)

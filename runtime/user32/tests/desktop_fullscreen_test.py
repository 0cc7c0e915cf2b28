"""The desktop's own full screen (openbox's, asked with wmctrl as a desktop's
full-screen key asks) of the lifted u32play guest's 320x240 play window on
an Xvfb of 1024x768 and of 1280x1024 (the frame between bars): the frame
must fill the screen in proportion and a click must land where it is seen.
Real input (xdotool) at a known point of the screen:
the guest centres its square on the point it was given, and the screen, read
back with Pillow, must show the square centred where the click was made; the
guest's point must be the click mapped through the frame's rectangle. Left
full screen again (wmctrl), the window is 320x240 and a click lands
unscaled; so again for a second round, left by Ctrl+Cmd+F. Then the guest
stops drawing ('P', still pumping) and is made full screen: its last frame
must show at the new size at once. SDL gives no swap-chain texture at the
first ask after each size change (the TEST_NO_TEXTURE_AFTER_RESIZE setting;
under load it does so at times by itself), so the frame is shown only if
the runtime asks again.

argv: launcher, game module, guest exe, lavapipe ICD."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import ImageGrab

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_session  # noqa: E402

launcher, module, exe, icd = sys.argv[1:5]

SCREENS = [(1024, 768), (1280, 1024)]
FRAME = (320, 240)
SQUARE = (255, 192, 0)
BACKGROUND = (32, 48, 64)
BARS = (0, 0, 0)
SIZE = 32
failures = x_session.failures
check = x_session.check


def geometry(env, wid):
    out = subprocess.run(["xwininfo", "-id", wid], env=env, capture_output=True, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    try:
        return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]), int(values["Width"]),
                int(values["Height"]))
    except (KeyError, ValueError):
        return None


def square_centre(display, area):
    """The centre on the screen of the square's pixels inside area (left,
    top, width, height: the play window), or None; and the screen."""
    shot = ImageGrab.grab(xdisplay=display).convert("RGB")
    xs, ys = [], []
    pixels = shot.load()
    for y in range(area[1], min(area[1] + area[3], shot.size[1])):
        for x in range(area[0], min(area[0] + area[2], shot.size[0])):
            if pixels[x, y] == SQUARE:
                xs.append(x)
                ys.append(y)
    if not xs:
        return None, shot
    return ((min(xs) + max(xs) + 1) / 2, (min(ys) + max(ys) + 1) / 2), shot


def click(guest, env, at, clicks_before):
    subprocess.run(["xdotool", "mousemove", str(at[0]), str(at[1]), "click", "1"], env=env, check=True)
    if not check(x_session.wait_until(lambda: guest.output().count("click square=") > clicks_before, 20),
                 "no click reached the guest at %s" % (at,)):
        return None
    said = [line for line in guest.output().splitlines() if line.startswith("click square=")]
    x, y = said[-1].split("=")[1].split(",")
    return int(x) + SIZE // 2, int(y) + SIZE // 2


def seen_at(display, area, at, near):
    """Where the square is seen inside area, once it is seen within near of
    at (the frames after the click draw it there) or, past the patience,
    wherever it is; and the screen."""
    seen = [None, None]

    def there():
        seen[:] = square_centre(display, area)
        return seen[0] is not None and abs(seen[0][0] - at[0]) <= near and abs(seen[0][1] - at[1]) <= near

    x_session.wait_until(there, 20, pause=0.25)
    return seen


def frame_rect(screen):
    """Where the frame is shown full screen: left, top, its scale."""
    scale = min(screen[0] / FRAME[0], screen[1] / FRAME[1])
    return (screen[0] - FRAME[0] * scale) / 2, (screen[1] - FRAME[1] * scale) / 2, scale


def pixel(display, at):
    return ImageGrab.grab(bbox=(at[0], at[1], at[0] + 1, at[1] + 1), xdisplay=display).convert("RGB").getpixel((0, 0))


def clicks(guest):
    return guest.output().count("click square=")


def full_screen(guest, env, display, wid, screen, what):
    """The desktop's full screen asked (wmctrl): the frame fills the screen
    in proportion (its background reaches the frame's far corner, bars, if
    any, the screen's) and a click lands through the frame's rectangle."""
    subprocess.run(["wmctrl", "-i", "-r", wid, "-b", "add,fullscreen"], env=env, check=True)
    full = (0, 0) + screen
    if not check(x_session.wait_until(lambda: geometry(env, wid) == full, 20),
                 "%s: window %s, not the screen %s" % (what, geometry(env, wid), full)):
        return False
    left, top, scale = frame_rect(screen)
    corner = (int(screen[0] - left) - 2, int(screen[1] - top) - 2)
    check(x_session.wait_until(lambda: pixel(display, corner) == BACKGROUND, 20),
          "%s: the frame does not reach its corner %s" % (what, corner))
    if left or top:
        check(pixel(display, (screen[0] - 1, screen[1] - 1)) == BARS, "%s: no bars" % what)
    at = (400, 300)
    got = click(guest, env, at, clicks(guest))
    check(got == (int((at[0] - left) / scale), int((at[1] - top) / scale)),
          "%s: a click at %s reached the guest as %s, not through the frame's rectangle" % (what, at, got))
    centre, shot = seen_at(display, full, at, scale)
    return check(centre is not None and abs(centre[0] - at[0]) <= scale and abs(centre[1] - at[1]) <= scale,
                 "%s: clicked at %s, the square is seen centred at %s" % (what, at, centre))


def windowed(guest, env, display, wid, what):
    """The window is 320x240 again and a click lands unscaled."""
    if not check(x_session.wait_until(lambda: (geometry(env, wid) or (0, 0, 0, 0))[2:] == FRAME, 20),
                 "%s: window %s, not %s" % (what, geometry(env, wid), FRAME)):
        return False
    # SDL takes the new size from the server's events.
    time.sleep(1)
    window = geometry(env, wid)
    if not check(window is not None, "%s: the play window is gone" % what):
        return False
    at = (window[0] + 100, window[1] + 80)
    got = click(guest, env, at, clicks(guest))
    check(got == (100, 80), "%s: a click 100,80 into the window reached the guest as %s" % (what, got))
    centre, shot = seen_at(display, window, at, 0)
    return check(centre == at, "%s: clicked at %s, the square is seen centred at %s" % (what, at, centre))


def run(screen):
    work = tempfile.mkdtemp(prefix="desktop_fullscreen_")
    xvfb, display = x_session.start_server(
        ["Xvfb", "-screen", "0", "%dx%dx24" % screen, "-nolisten", "tcp"])
    env = dict(os.environ, DISPLAY=display)
    wm = guest = None
    try:
        wm = x_session.start_openbox(env, work)
        # One window, as most games have: with u32play's status window
        # beside it, openbox and the window ping-pong focus and minimise.
        guest = x_session.Guest(launcher, module, exe, icd, display, work, solo=True,
                                settings={"TEST_NO_TEXTURE_AFTER_RESIZE": "1"})
        if not check(guest.start_play(), "the guest did not open its play window"):
            return
        wid = subprocess.run(["xdotool", "search", "--name", "^Talvo u32play$"], env=env, capture_output=True,
                             text=True).stdout.split()
        if not check(len(wid) == 1, "play windows found: %s" % wid):
            return
        wid = wid[0]

        # Two rounds of the desktop's full screen, the second left by the
        # user's own key (Ctrl+Cmd+F, Super standing for Cmd).
        if not full_screen(guest, env, display, wid, screen, "%s full screen" % (screen,)):
            return
        subprocess.run(["wmctrl", "-i", "-r", wid, "-b", "remove,fullscreen"], env=env, check=True)
        if not windowed(guest, env, display, wid, "%s left full screen" % (screen,)):
            return
        if not full_screen(guest, env, display, wid, screen, "%s full screen again" % (screen,)):
            return
        subprocess.run(["xdotool", "key", "ctrl+super+f"], env=env, check=True)
        if not windowed(guest, env, display, wid, "%s Ctrl+Cmd+F after the desktop's full screen" % (screen,)):
            return

        # A game that stops drawing (paused, waiting for input) but pumps:
        # made full screen, its last frame is shown at the new size. 'K'
        # answers once the pump has taken the events before it.
        subprocess.run(["xdotool", "key", "p"], env=env, check=True)
        if not check(guest.wait_for("paused=1\n"), "'P' did not pause the guest"):
            return
        subprocess.run(["wmctrl", "-i", "-r", wid, "-b", "add,fullscreen"], env=env, check=True)
        full = (0, 0) + screen
        if not check(x_session.wait_until(lambda: geometry(env, wid) == full, 20),
                     "paused: window %s, not the screen %s" % (geometry(env, wid), full)):
            return
        subprocess.run(["xdotool", "key", "k"], env=env, check=True)
        if not check(guest.wait_for("pumped\n"), "paused: 'K' was not taken"):
            return
        left, top, scale = frame_rect(screen)
        corner = (int(screen[0] - left) - 2, int(screen[1] - top) - 2)
        check(x_session.wait_until(lambda: pixel(display, corner) == BACKGROUND, 3),
              "%s paused: the last frame is not shown at the new size (the frame's corner %s is %s)" %
              (screen, corner, pixel(display, corner)))

        subprocess.run(["xdotool", "key", "Escape"], env=env, check=True)
        try:
            check(guest.proc.wait(x_session.PATIENCE_S) == 0, "exit status %s" % guest.proc.returncode)
        except subprocess.TimeoutExpired:
            failures.append("Escape did not end the guest")
    finally:
        if failures and guest:
            print("output of the guest:\n" + guest.output())
            print("standard error of the guest:\n" + guest.errors())
        x_session.stop(guest.proc if guest else None)
        x_session.stop(wm)
        x_session.stop(xvfb)
        shutil.rmtree(work, ignore_errors=True)


for screen in SCREENS:
    if not failures:
        run(screen)
x_session.finish()

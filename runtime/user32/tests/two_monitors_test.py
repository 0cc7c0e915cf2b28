"""A game in its own display mode on a desktop of two monitors side by side
(an Xorg with the dummy video driver, outputs DUMMY1 1024x768 at 0,0 and
DUMMY0 1280x1024 at 1024,0, read with xrandr; openbox on it): the game
plays and ends as on one monitor, and every monitor keeps its mode, its
place and which one is primary, whichever way the game leaves its mode.

SDL's X11 mode switch sets the screen to the size of the game's monitor
alone and then puts that monitor back where the shrunk screen has no room
for it: the X server refuses (BadValue, RRSetCrtcConfig), Xlib's default
handler ended the game with status 1, and the monitor was left without a
mode. The game's mode is shown there by scaling on the desktop's mode: its
window covers its monitor while the monitors keep their modes.

Two layouts, one Xorg each: the primary on the right (the game opens on
the primary), and the primary on the left with the game moved to the
second monitor. In each, the lifted u32play guest (FULLSCREEN=exclusive)
asks for 640x480 ('F', ChangeDisplaySettingsA with CDS_FULLSCREEN) and
leaves it by 'F' again, by Escape (its normal end: ChangeDisplaySettingsA
with no mode, then its return), by ExitProcess(7) ('Q'), by being
minimised, or by alt+Tab to its status window; it must still answer a key
after that, the monitors must be as they were, and its exit status its own.

argv: launcher, game module, guest exe, lavapipe ICD."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_session  # noqa: E402

launcher, module, exe, icd = sys.argv[1:5]

# The monitor the game plays on: DUMMY0, right of DUMMY1.
GAME_MONITOR = (1024, 0, 1280, 1024)
LAYOUTS = [
    ("primary on the right", "DUMMY0"),
    ("primary on the left, the game on the second monitor", "DUMMY1"),
]

# (name, how the game leaves its mode: a key of the guest or an action of
# the desktop, or None; how it ends then: a key or a signal; its exit
# status)
LEAVES = [
    ("toggled back", ("key", "F"), ("key", "Escape"), 0),
    ("Escape", None, ("key", "Escape"), 0),
    ("ExitProcess", None, ("key", "Q"), 7),
    ("minimised", ("minimise",), ("signal", signal.SIGTERM), 143),
    ("alt+Tab", ("alt+Tab",), ("signal", signal.SIGTERM), 143),
]

failures = x_session.failures
check = x_session.check


def monitors(env):
    """The screen's size and each connected output's mode and place, and
    whether it is the primary, as xrandr says them."""
    out = subprocess.run(["xrandr"], env=env, capture_output=True, text=True).stdout
    screen = re.search(r"current (\d+ x \d+)", out)
    outputs = re.findall(r"^(\S+) connected( primary)? ?(\d+x\d+\+\d+\+\d+)?", out, re.M)
    return (screen.group(1) if screen else None,
            sorted((name, geometry or "no mode", bool(primary)) for name, primary, geometry in outputs))


def lay_out(env, primary):
    subprocess.run(["xrandr", "--addmode", "DUMMY1", "1024x768"], env=env, capture_output=True)
    subprocess.run(["xrandr", "--fb", "2304x1024", "--output", "DUMMY0", "--mode", "1280x1024", "--pos", "1024x0",
                    "--output", "DUMMY1", "--mode", "1024x768", "--pos", "0x0", "--output", primary, "--primary"],
                   env=env)
    want = ("2304 x 1024", [("DUMMY0", "1280x1024+1024+0", primary == "DUMMY0"),
                            ("DUMMY1", "1024x768+0+0", primary == "DUMMY1")])
    return want if x_session.wait_until(lambda: monitors(env) == want, 10) else None


def window_of(env, name):
    found = subprocess.run(["xdotool", "search", "--name", "^%s$" % name], env=env, capture_output=True,
                           text=True).stdout.split()
    return found[0] if len(found) == 1 else None


def geometry(env, window):
    """A window's place and size on the screen."""
    out = subprocess.run(["xwininfo", "-id", window or "0"], env=env, capture_output=True, text=True).stdout
    m = re.search(r"Absolute upper-left X:\s+(-?\d+).*?Absolute upper-left Y:\s+(-?\d+).*?Width: (\d+)\s+"
                  r"Height: (\d+)", out, re.S)
    return tuple(int(v) for v in m.groups()) if m else None


def run_case(name, leave, end, status, layout, display, env, work):
    follow = os.path.join(work, "follow")
    open(follow, "w").close()
    wm = x_session.start_openbox(env, work)
    guest = x_session.Guest(launcher, module, exe, icd, display, work,
                            {"BACKGROUND": "1", "FULLSCREEN": "exclusive", "TEST_INPUT_FOLLOW": follow})

    def key(k):
        with open(follow, "a") as f:
            f.write("+0.2 key %s\n" % k)

    def answers(text, count):
        """The guest said text count times, or ended."""
        return x_session.wait_until(lambda: guest.output().count(text) >= count or guest.proc.poll() is not None) \
            and guest.output().count(text) >= count

    try:
        if not check(guest.start_play(), "%s: the guest did not open its play window" % name):
            return
        play = window_of(env, "Talvo u32play")
        # On the right monitor: the primary in one layout, the second in the other.
        subprocess.run(["xdotool", "windowmove", play or "0", str(GAME_MONITOR[0] + 100), str(GAME_MONITOR[1] + 100)],
                       env=env)
        if not check(x_session.wait_until(lambda: (geometry(env, play) or (0,))[0] >= GAME_MONITOR[0], 20),
                     "%s: the play window stays at %s" % (name, geometry(env, play))):
            return
        key("F")
        if not check(answers("change_display=", 1) and answers("fullscreen=1", 1),
                     "%s: the game's switch did not return" % name):
            return
        seen = [None]

        def covers():
            seen[0] = geometry(env, play)
            return seen[0] == GAME_MONITOR

        # The window manager takes its time; a monitor switched meanwhile
        # is a failure at once.
        now = [layout]

        def moved():
            now[0] = monitors(env)
            return now[0] != layout

        check(x_session.wait_until(lambda: covers() or moved(), 20) and not moved() and covers(),
              "%s: in the game's mode its window is at %s, not over its monitor %s" % (name, seen[0], GAME_MONITOR))
        check(now[0] == layout, "%s: in the game's mode the monitors are %s, not %s" % (name, now[0], layout))
        if leave:
            if leave[0] == "key":
                key(leave[1])
            elif leave[0] == "minimise":
                subprocess.run(["xdotool", "windowminimize", play or "0"], env=env)
            elif leave[0] == "alt+Tab":
                subprocess.run(["xdotool", "key", "alt+Tab"], env=env)
            # Still playing: it answers a key sent after.
            key("K")
            if not check(answers("pumped\n", 1), "%s: the game does not answer after it left its mode (status %s)" %
                         (name, guest.proc.poll())):
                return
            now = monitors(env)
            check(now == layout, "%s: after the game left its mode the monitors are %s, not %s" % (name, now, layout))
        if end[0] == "key":
            key(end[1])
        else:
            guest.proc.send_signal(end[1])
        try:
            code = guest.proc.wait(x_session.PATIENCE_S)
        except subprocess.TimeoutExpired:
            failures.append("%s: the guest did not end" % name)
            return
        check(code == status, "%s: exit status %s, not %s" % (name, code, status))
        check("X Error" not in guest.errors(), "%s: an X error reached Xlib's handler" % name)
        now = monitors(env)
        check(now == layout, "%s: after the end the monitors are %s, not %s" % (name, now, layout))
    finally:
        if failures and failures[-1].startswith(name):
            print("%s: output of the guest:\n%s\nstandard error:\n%s" % (name, guest.output(), guest.errors()))
        x_session.stop(guest.proc)
        x_session.stop(wm)


def main():
    for layout_name, primary in LAYOUTS:
        top = tempfile.mkdtemp(prefix="two_monitors_")
        # The driver's own modes; a screen that holds both monitors side by side.
        xorg, display = x_session.start_xorg(top, ["1280x1024", "1024x768", "800x600", "640x480"], (2304, 1024))
        try:
            env = dict(os.environ, DISPLAY=display)
            for i, (name, leave, end, status) in enumerate(LEAVES):
                layout = lay_out(env, primary)
                if not check(layout, "%s: the monitors cannot be laid out (%s)" % (layout_name, monitors(env))):
                    break
                work = os.path.join(top, str(i))
                os.makedirs(work)
                run_case("%s, %s" % (layout_name, name), leave, end, status, layout, display, env, work)
        finally:
            x_session.stop(xorg)
            shutil.rmtree(top, ignore_errors=True)


main()
x_session.finish()

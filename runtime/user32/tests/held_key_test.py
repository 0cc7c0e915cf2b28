"""A real key held down while the game changes the display mode and the
focus goes away and back is one press, as on Windows.

WM_KEYDOWN's documentation: bit 30 of lParam is "the previous key state.
The value is 1 if the key is down before the message is sent, or it is zero
if the key is up"; a key held down repeats its WM_KEYDOWN with that bit
set. The focus leaving sends the game WM_KILLFOCUS and no WM_KEYUP, so a key
still held when the focus comes back is no new press: its WM_KEYDOWN
repeats with bit 30 set, and its WM_KEYUP comes when it is let go of. A key
let go of while the focus was away, and pressed again after its return, is
a new press (bit 30 clear).

One 1024x768 Xephyr (whose RandR takes modes) nested in an Xvfb, openbox,
xlogo as the other application, and the lifted u32play guest alone (its
play window only) in exclusive full screen (FULLSCREEN=exclusive), with
the file C:\\keys: it prints every WM_KEYDOWN ("keydown VK previous=BIT30")
and WM_KEYUP, and 'F' switches its 640x480 mode on a press only (bit 30
clear), as games do. The keys come from xdotool on the X server (keydown,
keyup: the server repeats a held key by itself):

  held:   F held down switches to the game's mode; the focus goes to xlogo
          and back while F is still held (the game is minimised and
          restored): no WM_KEYUP for F on the way, F's repeats after the
          return have bit 30 set, the game stays in its mode, and F's
          WM_KEYUP comes when it is let go of.
  let go: F held down switches to the game's mode; the focus goes to xlogo,
          F is let go of there and the focus comes back; a new press of F
          has bit 30 clear and leaves the game's mode.

Each case fails as soon as the game sees what it must not (a second press,
a WM_KEYUP on the way). argv: launcher, game module, guest exe, lavapipe
ICD."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_session  # noqa: E402

launcher, module, exe, icd = sys.argv[1:5]

F = 0x46
PRESS, REPEAT, RELEASE = "keydown %d previous=0\n" % F, "keydown %d previous=1\n" % F, "keyup %d\n" % F
failures = x_session.failures
check = x_session.check


def xdotool(env, *args):
    return subprocess.run(["xdotool"] + list(args), env=env, capture_output=True, text=True, check=True).stdout


def find(env, name):
    found = subprocess.run(["xdotool", "search", "--name", name], env=env, capture_output=True,
                           text=True).stdout.split()
    return found[0] if len(found) == 1 else None


class Since:
    """What the guest said since a mark."""

    def __init__(self, guest):
        self.guest = guest
        self.start = len(guest.output())

    def said(self):
        return self.guest.output()[self.start:]

    def count(self, line):
        return self.said().count(line)


def reach(since, want, wrong, what):
    """Waits until the guest has said want (a line, or a test of what it
    said since the mark), failing at once when it says wrong (lines, each
    with the count it may not go beyond) first."""
    def bad():
        return [line for line, limit in wrong if since.count(line) > limit]

    def ready():
        return want(since.said()) if callable(want) else want in since.said()

    x_session.wait_until(lambda: bad() or ready())
    return check(not bad() and ready(), "%s: waiting for %s the guest said:\n%s" %
                 (what, want.__doc__ if callable(want) else repr(want), without_repeats(since.said())))


# While F is held from the case's start: its one press, no WM_KEYUP.
ONE_PRESS = [(PRESS, 1), (RELEASE, 0)]


def to_game_mode(env, since, what):
    """F held down: one press switches to the game's mode."""
    xdotool(env, "keydown", "f")
    return reach(since, "fullscreen=1\n", ONE_PRESS, what + ", F down")


def focus_on(env, window, what):
    """The X server's focus comes to window and stays there for a second
    (the window manager may move it once more as a mode changes)."""
    def focus():
        return xdotool(env, "getwindowfocus").strip()

    xdotool(env, "windowactivate", window)
    settled = x_session.wait_until(lambda: focus() == window) and \
        not x_session.wait_until(lambda: focus() != window, 1)
    return check(settled, "%s: the X server's focus is on %s, not on %s" % (what, focus(), window))


def activation(active):
    def last(said):
        return said.rfind("activateapp=%d\n" % active) > said.rfind("activateapp=%d\n" % (not active))
    last.__doc__ = "WM_ACTIVATEAPP %s last" % ("TRUE" if active else "FALSE")
    return last


def away(env, logo, since, what):
    """The focus goes to xlogo: the game is told it is inactive."""
    return focus_on(env, logo, what + ", away") and reach(since, activation(0), ONE_PRESS, what + ", away")


def back(env, play, since, what):
    """The focus comes back to the play window: the game is told it is
    active."""
    return focus_on(env, play, what + ", back") and reach(since, activation(1), ONE_PRESS, what + ", back")


def held(guest, env, play, logo):
    what = "F held across the focus going away and back"
    since = Since(guest)
    if not to_game_mode(env, since, what) or not away(env, logo, since, what) or not back(env, play, since, what):
        return
    # The server repeats F once the focus is back: repeats, no new press.
    since = Since(guest)
    if not reach(since, REPEAT, [(PRESS, 0), (RELEASE, 0), ("fullscreen=", 0)], what + ", its repeats"):
        return
    xdotool(env, "keyup", "f")
    if not reach(since, RELEASE, [(PRESS, 0), ("fullscreen=", 0)], what + ", F up"):
        return
    check("fullscreen=0\n" not in guest.output(),
          "%s: the game left its mode:\n%s" % (what, without_repeats(guest.output())))


def let_go(guest, env, play, logo):
    what = "F let go of while the focus was away"
    since = Since(guest)
    if not to_game_mode(env, since, what) or not away(env, logo, since, what):
        return
    xdotool(env, "keyup", "f")
    if not back(env, play, since, what):
        return
    since = Since(guest)
    xdotool(env, "key", "f")
    if reach(since, "fullscreen=0\n", [(REPEAT, 0)], what + ", F pressed again"):
        check(since.count(PRESS) == 1, "%s: F pressed again:\n%s" % (what, since.said()))


def without_repeats(output):
    """The guest's output with each run of F's repeats as one line."""
    return re.sub("(%s)+" % re.escape(REPEAT), lambda m: "%s x%d\n" % (REPEAT.strip(), m.group(0).count("\n")),
                  output)


def main():
    top = tempfile.mkdtemp(prefix="held_key_")
    xvfb, outer = x_session.start_server(["Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"])
    xephyr, display = x_session.start_server(
        ["Xephyr", "-screen", "1024x768", "+extension", "RANDR", "-nolisten", "tcp"],
        env=dict(os.environ, DISPLAY=outer))
    home = os.path.join(top, "home")
    os.makedirs(home)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"))
    wm = logo = None
    guests = []
    try:
        wm = x_session.start_openbox(env, top)
        logo = subprocess.Popen(["xlogo", "-geometry", "200x200+700+100"], env=env, stderr=subprocess.DEVNULL)
        if not check(x_session.wait_until(lambda: find(env, "^xlogo$") is not None), "xlogo did not map"):
            return
        logo_id = find(env, "^xlogo$")
        for case in (held, let_go):
            work = os.path.join(top, case.__name__)
            os.makedirs(os.path.join(work, "data", "u32play", "drive_c"))
            open(os.path.join(work, "data", "u32play", "drive_c", "keys"), "w").close()
            guest = x_session.Guest(launcher, module, exe, icd, display, work, {"FULLSCREEN": "exclusive"},
                                    solo=True)
            guests.append(guest)
            if not check(guest.start_play(), "%s: the guest did not open its play window" % case.__name__):
                return
            play = find(env, "^Talvo u32play$")
            if not check(play is not None, "%s: no single play window" % case.__name__):
                return
            if not focus_on(env, play, case.__name__) or \
                    not check(guest.wait_for("activateapp=1\n"), "%s: the play window is not active" % case.__name__):
                return
            case(guest, env, play, logo_id)
            if failures:
                return
            # Escape ends the guest (F is up by now).
            subprocess.run(["xdotool", "key", "Escape"], env=env)
            try:
                check(guest.proc.wait(x_session.PATIENCE_S) == 0,
                      "%s: exit status %s" % (case.__name__, guest.proc.returncode))
            except subprocess.TimeoutExpired:
                failures.append("%s: Escape did not end the guest" % case.__name__)
            if failures:
                return
    finally:
        for guest in guests:
            if failures:
                print("output of the guest (runs of F's repeats counted):\n" + without_repeats(guest.output()))
                print("standard error of the guest:\n" + guest.errors())
            x_session.stop(guest.proc)
        for proc in (logo, wm, xephyr, xvfb):
            x_session.stop(proc)
        shutil.rmtree(top, ignore_errors=True)

main()
x_session.finish()

"""Leaving a game in its own display mode and coming back, under the window
managers users have: one minimise for each time the user leaves, one restore
for each return, the desktop's mode while the user is away, the game's only
once the user is back, and a click after it landing where it is seen.

One 1024x768 Xephyr (whose RandR takes modes) nested in an Xvfb, a window
manager (argv[5]: openbox, xfwm4 or metacity), xlogo as the other
application, and the lifted u32play guest alone (its play window only) in
exclusive full screen (FULLSCREEN=exclusive), switched to 640x480 by an 'F'
key (scripted input). The user leaves by alt+Tab to xlogo and comes back by alt+Tab, then
leaves by minimising the window (xdotool windowminimize) and comes back by
activating it. The guest prints WM_SIZE ("size 0x0" is SIZE_MINIMIZED: the
documented WM_SIZE of a minimised window has a zero client size), and
WM_ACTIVATEAPP; while it is away these are watched for a while, so that a
minimise and restore going on by themselves, or the game's mode coming back
with no one there, fail the case as they happen. The game must not freeze
on the way: the runtime's watchdog warning that the main thread has not
pumped its window events (SDL's own restore of the window shown again once
waited there for a minimise it took as unfinished) fails the step it came in.

argv: launcher, game module, guest exe, lavapipe ICD, window manager."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_session  # noqa: E402

launcher, module, exe, icd, wm_name = sys.argv[1:6]

DESKTOP = (1024, 768)
GAME = (640, 480)
# How long the state is watched once the user has left or come back: the
# old faults (a window minimised and restored again and again, the game's
# mode back with no one there) showed within it.
WATCH_S = 3
# The runtime's watchdog says so when the main thread has not pumped the
# window events for its time (5 s): the game was frozen for the user.
STALLED = "watchdog: main thread has not pumped"
MINIMISED = "size 0x0\n"
RESTORED = "size %dx%d\n" % GAME
WMS = {
    "openbox": ["openbox", "--sm-disable"],
    "xfwm4": ["xfwm4", "--compositor=off", "--sm-client-disable"],
    "metacity": ["metacity", "--sm-disable", "--compositor=none"],
}
failures = x_session.failures
check = x_session.check


def mode(env):
    """The screen's size and its output's mode as xrandr says them."""
    out = subprocess.run(["xrandr"], env=env, capture_output=True, text=True).stdout
    screen = re.search(r"current (\d+) x (\d+)", out)
    output = re.search(r"^\S+ connected (?:primary )?(\d+)x(\d+)", out, re.M)
    if not screen or not output:
        return None
    size = (int(screen.group(1)), int(screen.group(2)))
    return size if size == (int(output.group(1)), int(output.group(2))) else (size, output.groups())


def active(env):
    return subprocess.run(["xdotool", "getactivewindow"], env=env, capture_output=True, text=True).stdout.strip()


def find(env, name):
    found = subprocess.run(["xdotool", "search", "--name", name], env=env, capture_output=True,
                           text=True).stdout.split()
    return found[0] if len(found) == 1 else None


def start_bus(env):
    """A session bus of the test's own: xfwm4 takes its settings through it
    (from xfconfd, which the bus starts) and does not start without."""
    read_fd, write_fd = os.pipe()
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write_fd],
                           pass_fds=[write_fd], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        address = f.readline().strip()
    if not address:
        x_session.stop(bus)
        sys.exit("dbus-daemon did not start")
    return bus, address


def start_wm(env, top):
    said = os.path.join(top, "wm.err")
    with open(said, "w") as err:
        wm = subprocess.Popen(WMS[wm_name], env=env, stdout=err, stderr=err)
    # A window manager that follows the desktop's conventions says so on
    # the root window: then it manages new windows. One that ends instead
    # ends the wait.
    x_session.wait_until(lambda: wm.poll() is not None or subprocess.run(
        ["wmctrl", "-m"], env=env, capture_output=True).returncode == 0)
    if wm.poll() is not None or subprocess.run(["wmctrl", "-m"], env=env, capture_output=True).returncode != 0:
        ended = "ended with status %s" % wm.returncode if wm.poll() is not None else "did not start"
        x_session.stop(wm)
        with open(said, errors="replace") as f:
            sys.exit("%s %s; it said: %s" % (wm_name, ended, f.read()[-2000:]))
    return wm


class Story:
    """What the guest said since a mark: its minimises, restores and the
    activations of its application."""

    def __init__(self, guest):
        self.guest = guest
        self.mark()

    def mark(self):
        self.start = len(self.guest.output())

    def said(self):
        return self.guest.output()[self.start:]

    def counts(self):
        s = self.said()
        return s.count(MINIMISED), s.count(RESTORED), s.count("activateapp=0\n"), s.count("activateapp=1\n")


def watch(story, env, want_counts, want_mode, what):
    """Waits for the guest to have said want_counts (minimises, restores,
    deactivations, activations) and the screen to be at want_mode, then
    watches that neither changes for WATCH_S; fails at once when the guest
    says more than it should."""
    def over():
        return any(got > want for got, want in zip(story.counts(), want_counts))

    reached = x_session.wait_until(lambda: over() or (story.counts() == want_counts and mode(env) == want_mode), 20)
    if not check(reached and not over(), "%s: the guest said %s (minimised, restored, deactivated, activated), "
                 "not %s, the screen is %s: %r" % (what, story.counts(), want_counts, mode(env), story.said())):
        return False
    deadline = time.monotonic() + WATCH_S
    while time.monotonic() < deadline:
        if over() or mode(env) != want_mode:
            return check(False, "%s: then by itself the guest said %s, not %s, and the screen is %s, not %s: %r" %
                         (what, story.counts(), want_counts, mode(env), want_mode, story.said()))
        time.sleep(0.05)
    return True


def click_lands(guest, env, what):
    """A click at the screen's centre reaches the game at its own centre
    (the 640x480 screen is the game's): its square is put there."""
    before = guest.output().count("click square=")
    subprocess.run(["xdotool", "mousemove", "320", "240", "click", "1"], env=env, check=True)
    if not check(x_session.wait_until(lambda: guest.output().count("click square=") > before, 20),
                 "%s: no click reached the guest" % what):
        return False
    said = [line for line in guest.output().splitlines() if line.startswith("click square=")][-1]
    return check(said == "click square=304,224", "%s: a click at 320,240 reached the guest as %s" % (what, said))


def leave_and_return(guest, env, play, logo, how, what):
    """The user leaves (alt+Tab to xlogo, or minimising the window) and
    comes back (alt+Tab, or activating the window): each is one minimise
    or restore, with the desktop's mode while away and the game's once
    back; then a click lands where it is seen."""
    if how == "alt+Tab":
        leave = back = ["xdotool", "key", "alt+Tab"]
    else:
        leave, back = ["xdotool", "windowminimize", play], ["xdotool", "windowactivate", play]
    story = Story(guest)
    for argv, counts, screen, step in ((leave, (1, 0, 1, 0), DESKTOP, "left"), (back, (0, 1, 0, 1), GAME, "back")):
        story.mark()
        stalls = guest.errors().count(STALLED)
        subprocess.run(argv, env=env, check=True)
        if not watch(story, env, counts, screen, "%s %s by %s" % (what, step, how)):
            return False
        if not check(guest.errors().count(STALLED) == stalls,
                     "%s %s by %s: the guest's pump stalled (the runtime's hang report below)" % (what, step, how)):
            return False
        check(how != "alt+Tab" or step != "left" or active(env) == logo,
              "%s: alt+Tab did not reach xlogo (%s is active)" % (what, active(env)))
    return click_lands(guest, env, "%s back by %s" % (what, how))


def main():
    top = tempfile.mkdtemp(prefix="alt_tab_")
    xvfb, outer = x_session.start_server(["Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"])
    xephyr, display = x_session.start_server(
        ["Xephyr", "-screen", "%dx%d" % DESKTOP, "+extension", "RANDR", "-nolisten", "tcp"],
        env=dict(os.environ, DISPLAY=outer))
    # The window manager's settings go to a home of the test's own.
    home = os.path.join(top, "home")
    os.makedirs(home)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), NO_AT_BRIDGE="1")
    bus = wm = logo = guest = None
    try:
        bus, env["DBUS_SESSION_BUS_ADDRESS"] = start_bus(env)
        wm = start_wm(env, top)
        logo = subprocess.Popen(["xlogo", "-geometry", "200x200+700+100"], env=env)
        if not check(x_session.wait_until(lambda: find(env, "^xlogo$") is not None), "xlogo did not map"):
            return
        logo_id = find(env, "^xlogo$")
        # 'F' comes as scripted input: the story is the user's leaving and
        # coming back (a real key held across it has a test of its own).
        follow = os.path.join(top, "follow")
        open(follow, "w").close()
        guest = x_session.Guest(launcher, module, exe, icd, display, os.path.join(top, "guest"),
                                {"FULLSCREEN": "exclusive", "TEST_INPUT_FOLLOW": follow}, solo=True)
        if not check(guest.start_play(), "the guest did not open its play window"):
            return
        play = find(env, "^Talvo u32play$")
        if not check(play is not None, "no single play window"):
            return
        subprocess.run(["xdotool", "windowactivate", "--sync", play], env=env)
        with open(follow, "a") as f:
            f.write("+0.2 key F\n")
        if not check(x_session.wait_until(lambda: "fullscreen=1\n" in guest.output()),
                     "'F' did not switch the guest"):
            return
        # Loaded, metacity takes the focus away as the mode changes, at
        # times seconds after it, and SDL minimises the window for it (not
        # mended here): the game is brought back, and has its mode and the
        # focus for a few seconds, before the user leaves it.
        def settled():
            return x_session.wait_until(lambda: mode(env) == GAME and active(env) == play, 10) and \
                not x_session.wait_until(lambda: mode(env) != GAME or active(env) != play, 3)

        for tries_left in range(3, -1, -1):
            ok = settled()
            if ok or not tries_left:
                break
            print("NOTE: after 'F' the screen is %s and window %s is active; the play window is activated" %
                  (mode(env), active(env)))
            subprocess.run(["xdotool", "windowactivate", play], env=env)
        if not check(ok, "'F' did not bring the game's mode: the screen is %s" % (mode(env),)):
            return
        # A first frame slower than the watchdog's time (a sanitized build
        # on a loaded machine: lavapipe compiling its pipelines) is not the
        # story's: stalls count from here.
        stalls = guest.errors().count(STALLED)
        if not click_lands(guest, env, "the game's mode"):
            return
        for how in ("alt+Tab", "windowminimize"):
            if not leave_and_return(guest, env, play, logo_id, how, wm_name):
                return
        subprocess.run(["xdotool", "key", "Escape"], env=env, check=True)
        try:
            check(guest.proc.wait(x_session.PATIENCE_S) == 0, "exit status %s" % guest.proc.returncode)
        except subprocess.TimeoutExpired:
            failures.append("Escape did not end the guest")
        check(guest.errors().count(STALLED) == stalls, "the guest's pump stalled (the runtime's hang report below)")
    finally:
        if guest and failures:
            print("output of the guest:\n" + guest.output())
            print("standard error of the guest:\n" + guest.errors())
            hangs = os.path.join(guest.drive_c, "..", "hangs")
            for name in sorted(os.listdir(hangs)) if os.path.isdir(hangs) else []:
                with open(os.path.join(hangs, name), errors="replace") as f:
                    print("%s:\n%s" % (name, f.read()))
        x_session.stop(guest.proc if guest else None)
        x_session.stop(logo)
        x_session.stop(wm)
        x_session.stop(bus)
        x_session.stop(xephyr)
        x_session.stop(xvfb)
        shutil.rmtree(top, ignore_errors=True)


main()
x_session.finish()

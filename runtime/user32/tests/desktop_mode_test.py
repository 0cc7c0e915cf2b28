"""The desktop's own mode after a game that switched the host's mode ends,
however it ends short of kill -9, and a mode the user chose meanwhile kept.
Xvfb offers only the size it started with, so the desktop is either a
1024x768 Xephyr (whose RandR takes modes) nested in an Xvfb, or an Xorg
with the dummy video driver and modes 1024x768, 800x600 and 640x480
(argv[5]: xephyr or xorg). Xephyr resizes its screen together with its
output; Xorg does not, so there a mode put back without the screen's size
leaves the screen at the game's size with the output off.

The lifted u32play guest, in exclusive full screen (FULLSCREEN=exclusive),
switches to 640x480 ('F': ChangeDisplaySettingsA with CDS_FULLSCREEN), which
xrandr must show; then it ends by SIGTERM (a logoff), SIGINT, SIGHUP,
ExitProcess, a crash report or a fatal error, and xrandr must show the
desktop at 1024x768 again. A mode the user sets after the game gave the
desktop back (by 'F' again, or by SDL itself when the window is minimised,
with openbox on the desktop to minimise it) is the desktop's own: the end
keeps it, also when the game's mode came back since, when the end comes
before the game's ChangeDisplaySettingsA that gave it back has returned
(SDL waiting for the window manager), and when the game
went from its mode to full screen on the desktop's. A second switch of the
game (800x600 from 640x480, 'G') still ends on the desktop's mode, and
Ctrl+Cmd+F after it leaves the window at the game's new size. A switch SDL
gives up (no window manager answers it) leaves the game shown scaled over
the whole desktop's mode, the user's choice kept.

argv: launcher, game module, guest exe, lavapipe ICD, xephyr or xorg."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x_session  # noqa: E402

launcher, module, exe, icd, server_kind = sys.argv[1:6]

DESKTOP = (1024, 768)
GAME = (640, 480)
SECOND = (800, 600)
USERS = (800, 600)
failures = x_session.failures
check = x_session.check

# (name, how it ends: a signal or a key of the guest, its exit status, what
# its standard error must say)
ENDS = [
    ("SIGTERM", signal.SIGTERM, 143, "SIGTERM"),
    ("SIGINT", signal.SIGINT, 130, "SIGINT"),
    ("SIGHUP", signal.SIGHUP, 129, "SIGHUP"),
    ("ExitProcess", "Q", 7, "ExitProcess(7)"),
    ("crash report", "C", 3, "FATAL"),
    ("fatal error", "E", 3, "ChangeDisplaySettingsExA"),
]

# The game's first switch: 'F' brings its mode.
TO_GAME = ("key", "F", GAME)

# (name, steps, the mode the end must leave, the window's size then or
# None, the servers it runs on). A step: ("key", key, screen it brings),
# ("input", a line of scripted input, screen it brings), ("user", mode),
# ("minimise", screen it brings), ("restore", screen it brings, screen
# shown scaled should the host give the switch up),
# ("desktop full screen", screen it brings: wmctrl's), ("slow key", key,
# screen it brings: the end comes before the game's call returns),
# ("given up", screen it brings: the host gave the game's mode up).
STORIES = [
    ("the user's mode after the game's", [TO_GAME, ("key", "F", DESKTOP), ("user", USERS)], USERS, None,
     "xephyr xorg"),
    ("the user's mode while minimised", [TO_GAME, ("minimise", DESKTOP), ("user", USERS)], USERS, None,
     "xephyr xorg"),
    ("the user's mode, minimised and restored",
     [TO_GAME, ("minimise", DESKTOP), ("user", USERS), ("restore", GAME, USERS)], USERS, None, "xephyr xorg"),
    # With no window manager to make the window full screen, SDL gives the
    # switch to the game's mode up after its 5 s and puts the desktop's
    # back: the game, which ChangeDisplaySettingsA told its mode is set,
    # must still fill the screen, scaled, and take clicks where they are
    # seen.
    ("a switch the host gives up", [TO_GAME, ("given up", DESKTOP)], DESKTOP, DESKTOP, "xephyr xorg"),
    # SDL puts back the mode it saw at its start, not the one the user
    # chose since: the user's stays.
    ("a switch the host gives up, from the user's mode",
     [("user", USERS), TO_GAME, ("given up", USERS)], USERS, USERS, "xephyr xorg"),
    ("a second switch of the game", [TO_GAME, ("key", "G", SECOND)], DESKTOP, None, "xephyr xorg"),
    # The game's window grew while full screen: left by the user's key, the
    # window has the game's size, not the one it had before.
    ("Ctrl+Cmd+F after the game's window grew",
     [TO_GAME, ("key", "G", SECOND), ("input", "chord ctrl+gui F", DESKTOP)], DESKTOP, SECOND, "xephyr xorg"),
    # From the game's mode to full screen on the desktop's (the desktop made
    # the window full screen first): the mode given back is the desktop's,
    # so one the user sets then, even the game's size, is kept.
    ("the user's mode after full screen on the desktop's mode",
     [("desktop full screen", DESKTOP), TO_GAME, ("key", "F", DESKTOP), ("user", GAME)], GAME, None,
     "xephyr xorg"),
    # SDL gives the desktop its mode back at once but waits long for the
    # window manager before the game's ChangeDisplaySettingsA returns
    # (LEAVE_FULLSCREEN_WAIT); the user picks a mode meanwhile, the game's
    # own size, and the end comes before the call returns: the mode was
    # the desktop's from the moment the game asked for it.
    ("the user's mode before the game's switch back returned",
     [TO_GAME, ("slow key", "F", DESKTOP), ("user", GAME)], GAME, None, "xephyr xorg"),
]

# SDL's words as it gives a switch to the game's mode up, and the
# runtime's as it notices.
REVERTED = "with no window becoming fullscreen; reverting"
SCALED = "scaled on the desktop's mode (the host gave its switch up)"

# Longer than SDL waits for a window manager before it gives a switch up
# (5 s).
SDL_GIVES_UP_S = 8

# How long SDL's switch out of full screen takes in a "slow key" step:
# longer than the end's grace after its signal.
SLOW_LEAVE_S = 15

# The Xorg's modes, their lines as a monitor gives them.
XORG_MODELINES = [
    '"1024x768" 65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync',
    '"800x600" 40.00 800 840 968 1056 600 601 605 628 +hsync +vsync',
    '"640x480" 25.18 640 656 752 800 480 490 492 525 -hsync -vsync',
]


def screen_size(env):
    out = subprocess.run(["xrandr"], env=env, capture_output=True, text=True).stdout
    m = re.search(r"current (\d+) x (\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def desktop_state(env):
    """The screen's size and the first connected output's mode ("off" when
    it has none), as xrandr says them."""
    out = subprocess.run(["xrandr"], env=env, capture_output=True, text=True).stdout
    m = re.search(r"^\S+ connected (?:primary )?(\d+x\d+)?", out, re.M)
    return screen_size(env), (m.group(1) or "off") if m else None


def shows(env, size):
    """The screen and its output at size."""
    return desktop_state(env) == (size, "%dx%d" % size)


def play_window(env):
    found = subprocess.run(["xdotool", "search", "--name", "^Talvo u32play$"], env=env, capture_output=True,
                           text=True).stdout.split()
    return found[0] if len(found) == 1 else None


def give_back(env):
    """The desktop at its own mode again for the next case (its output on
    again, should an end have left it off); false when it cannot be."""
    if shows(env, DESKTOP):
        return True
    out = subprocess.run(["xrandr"], env=env, capture_output=True, text=True).stdout
    m = re.search(r"^(\S+) connected", out, re.M)
    mode = "%dx%d" % DESKTOP
    subprocess.run(["xrandr", "--fb", mode] + (["--output", m.group(1), "--mode", mode] if m else []), env=env)
    return x_session.wait_until(lambda: shows(env, DESKTOP), 10)


def window_area(env):
    """The play window's place and size on the screen, (x, y, w, h)."""
    out = subprocess.run(["xwininfo", "-id", play_window(env) or "0"], env=env, capture_output=True,
                         text=True).stdout
    m = re.search(r"Absolute upper-left X:\s+(-?\d+).*?Absolute upper-left Y:\s+(-?\d+).*?"
                  r"Width: (\d+)\s+Height: (\d+)", out, re.S)
    return tuple(int(v) for v in m.groups()) if m else None


def window_size(env):
    area = window_area(env)
    return area[2:] if area else None


def covers(env, size):
    """The play window over the whole screen of size."""
    return window_area(env) == (0, 0) + size


def run_case(name, steps, how, status, said, desktop, window, display, env, work):
    follow = os.path.join(work, "follow")
    open(follow, "w").close()
    # A second switch from the game's mode waits for the window manager to
    # answer; with none, SDL gives the switch up after 5 s.
    wm = None
    if any(step[0] in ("minimise", "desktop full screen") or step[1:2] == ("G",) for step in steps):
        wm = x_session.start_openbox(env, work)
    settings = {"BACKGROUND": "1", "FULLSCREEN": "exclusive", "TEST_INPUT_FOLLOW": follow}
    if any(step[0] == "slow key" for step in steps):
        settings["TEST_LEAVE_FULLSCREEN_WAIT"] = str(SLOW_LEAVE_S)
    guest = x_session.Guest(launcher, module, exe, icd, display, work, settings)

    def scripted(line):
        with open(follow, "a") as f:
            f.write("+0.2 %s\n" % line)

    def key(k):
        scripted("key " + k)

    # The game's answers so far to its keys that change the display: a
    # step waits for its own (ChangeDisplaySettingsA has returned), so
    # the end never comes in the middle of a switch.
    answered = [0]

    def answer():
        answered[0] += 1
        return x_session.wait_until(lambda: guest.output().count("change_display=") >= answered[0] or
                                    guest.proc.poll() is not None) and \
            guest.output().count("change_display=") >= answered[0]

    def given_up(size):
        """The runtime noticed SDL giving the game's mode up: the window
        covers the desktop's mode, size."""
        return check(guest.wait_for_error(SCALED), "%s: SDL gave the switch up, the runtime did not say %r" %
                     (name, SCALED)) and \
            check(x_session.wait_until(lambda: covers(env, size) and shows(env, size), 20),
                  "%s: after the host gave the game's mode up the desktop is %s and the window at %s, not over "
                  "the %s screen" % (name, desktop_state(env), window_area(env), size))

    def restored(game, users, earlier):
        """SDL switches back to the game's mode as the window comes back;
        on a loaded desktop it may give that switch up after its 5 s
        (past SDL_GIVES_UP_S once the mode showed, or before a poll saw
        it): then the game is shown scaled on the user's mode."""
        def reverted():
            return guest.errors().count(REVERTED) > earlier

        if not check(x_session.wait_until(lambda: shows(env, game) or reverted(), 20),
                     "%s: after the restore the desktop is %s, not %s" % (name, desktop_state(env), game)):
            return False
        if reverted() or x_session.wait_until(reverted, SDL_GIVES_UP_S):
            return given_up(users)
        return check(shows(env, game), "%s: %s after the restore, not %s" % (name, desktop_state(env), game))

    try:
        if not check(guest.start_play(), "%s: the guest did not open its play window" % name):
            return
        for step in steps:
            what = step[0]
            if what == "key":
                key(step[1])
                if not check(answer(), "%s: the game's ChangeDisplaySettingsA for %r did not return" % (name, step[1])):
                    return
            elif what == "slow key":
                key(step[1])
            elif what == "input":
                scripted(step[1])
            elif what == "desktop full screen":
                subprocess.run(["wmctrl", "-i", "-r", play_window(env) or "0", "-b", "add,fullscreen"], env=env)
                if not check(x_session.wait_until(lambda: window_size(env) == DESKTOP, 20),
                             "%s: the desktop's full screen made the window %s" % (name, window_size(env))):
                    return
            elif what == "user":
                subprocess.run(["xrandr", "-s", "%dx%d" % step[1]], env=env, check=True)
            elif what == "minimise":
                subprocess.run(["xdotool", "windowminimize", play_window(env) or "0"], env=env)
            elif what == "restore":
                # SDL may have given an earlier switch up and made it again
                # once the window manager answered.
                earlier = guest.errors().count(REVERTED)
                subprocess.run(["xdotool", "windowactivate", play_window(env) or "0"], env=env)
                if not restored(step[1], step[2], earlier):
                    return
                continue
            elif what == "given up":
                if not check(guest.wait_for_error(REVERTED), "%s: SDL did not give the switch up" % name) or \
                        not given_up(step[1]):
                    return
            size = step[-1]
            if not check(x_session.wait_until(lambda: shows(env, size), 20),
                         "%s: after %s the desktop is %s, not %s" % (name, step[:-1], desktop_state(env), size)):
                return
        if window:
            check(x_session.wait_until(lambda: window_size(env) == window, 20),
                  "%s: the window is %s, not %s" % (name, window_size(env), window))
        if isinstance(how, str):
            key(how)
        else:
            guest.proc.send_signal(how)
        try:
            code = guest.proc.wait(x_session.PATIENCE_S)
        except subprocess.TimeoutExpired:
            failures.append("%s: the guest did not end" % name)
            return
        check(code == status, "%s: exit status %s, not %s" % (name, code, status))
        check(said in guest.errors(), "%s: standard error does not say %r" % (name, said))
        # The mode is given back before the process ends (its exit flush has
        # run by now); nothing else gives it back after, so a read that
        # comes too early (a loaded X server) may be read again.
        seen = [None]

        def left():
            seen[0] = desktop_state(env)
            return seen[0] == (desktop, "%dx%d" % desktop)

        check(x_session.wait_until(left, 10), "%s: the desktop was left at %s, not %s" %
              (name, seen[0], (desktop, "%dx%d" % desktop)))
    finally:
        if failures and failures[-1].startswith(name):
            print("%s: output of the guest:\n%s\nstandard error:\n%s" % (name, guest.output(), guest.errors()))
        x_session.stop(guest.proc)
        x_session.stop(wm)


def start_desktop(top):
    """The desktop's X server, its display and what else to stop; or exits
    77 saying why Xorg cannot start for this account."""
    if server_kind == "xephyr":
        xvfb, outer = x_session.start_server(["Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"])
        xephyr, display = x_session.start_server(
            ["Xephyr", "-screen", "%dx%d" % DESKTOP, "+extension", "RANDR", "-nolisten", "tcp"],
            env=dict(os.environ, DISPLAY=outer))
        return display, [xephyr, xvfb]
    xorg, display = x_session.start_xorg(top, ["1024x768", "800x600", "640x480"], DESKTOP, XORG_MODELINES)
    return display, [xorg]


def main():
    top = tempfile.mkdtemp(prefix="desktop_mode_")
    display, servers = start_desktop(top)
    try:
        env = dict(os.environ, DISPLAY=display)
        if not check(shows(env, DESKTOP), "the desktop starts as %s" % (desktop_state(env),)):
            return
        cases = [(name, [TO_GAME], how, status, said, DESKTOP, None) for name, how, status, said in ENDS]
        cases += [(name, steps, signal.SIGTERM, 143, "SIGTERM", end, window)
                  for name, steps, end, window, servers in STORIES if server_kind in servers.split()]
        for i, case in enumerate(cases):
            work = os.path.join(top, str(i))
            os.makedirs(work)
            run_case(*case, display, env, work)
            if not give_back(env):
                failures.append("after %s the desktop cannot be given its mode back (%s): no case runs after it" %
                                (case[0], desktop_state(env)))
                break
    finally:
        for server in servers:
            x_session.stop(server)
        shutil.rmtree(top, ignore_errors=True)


main()
x_session.finish()

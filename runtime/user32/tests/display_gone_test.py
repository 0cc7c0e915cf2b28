"""The lifted u32play guest in exclusive full screen (FULLSCREEN=exclusive,
its 640x480 mode set by 'F') on a Xephyr nested in an Xvfb (Xephyr's RandR
takes modes), whose X server is then killed, by SIGKILL and by SIGTERM, as
at a logout: while the game plays in its mode, as soon as its mode shows
(the runtime may still be reading the mode), and while the runtime reads
the desktop's mode on a connection of its own (held there by
TEST_HOLD_DESKTOP_READ), before the switch and after it, so that the break
is found there first. Windows ends a session by sending each top-level window
WM_QUERYENDSESSION and then WM_ENDSESSION with wParam TRUE, lParam
ENDSESSION_LOGOFF at a logoff (WM_ENDSESSION's documentation), and the
runtime ends a game whose display is gone as at a logoff (SIGTERM): the play
window gets both messages, and at WM_ENDSESSION draws a last frame (OpenGL,
SwapBuffers), gives the desktop its mode back (ChangeDisplaySettingsA) and
hides itself (ShowWindow) without touching the connection that is gone; the
status is 143, one line names the display, nothing faults (no crash report),
the main thread keeps pumping (no hang report) and the game ends within the
test's patience and not by the end's time bound, not waiting for the display
that is gone, whichever connection finds it gone first.

argv: launcher, game module, guest exe, lavapipe ICD."""
import glob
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
failures = x_session.failures
check = x_session.check
GAME = "640x480"
# A game that outlives its display by this much hangs.
PATIENCE_S = 30


def shows(env, mode):
    out = subprocess.run(["xrandr"], env=env, capture_output=True, text=True).stdout
    return re.search(r"current %s\b" % mode.replace("x", " x "), out) is not None


# (what the kill interrupts, the signal, the runtime's read of the desktop's
# mode held open for the kill (0: none; in switching to the game's mode the
# first counts its monitors, the third reads the game's mode once set), when
# the kill comes: once the read is held, as soon as the game's mode shows, or
# once the game pumped its messages in its mode).
CASES = [
    ("playing in its mode", signal.SIGKILL, 0, "pumped"),
    ("playing in its mode", signal.SIGTERM, 0, "pumped"),
    ("switching to its mode", signal.SIGKILL, 0, "shows"),
    ("the runtime's count of the monitors before the switch", signal.SIGKILL, 1, "held"),
    ("the runtime's read of the game's mode after the switch", signal.SIGTERM, 3, "held"),
]


def run_case(number, what, sig, hold, when, outer, top):
    name = "X server killed by %s during %s" % (sig.name, what)
    work = os.path.join(top, str(number))
    os.makedirs(work)
    xephyr, display = x_session.start_server(
        ["Xephyr", "-screen", "1024x768", "+extension", "RANDR", "-nolisten", "tcp"], env=dict(os.environ, DISPLAY=outer))
    env = dict(os.environ, DISPLAY=display)
    follow = os.path.join(work, "follow")
    open(follow, "w").close()
    settings = {"BACKGROUND": "1", "FULLSCREEN": "exclusive", "TEST_INPUT_FOLLOW": follow}
    if hold:
        settings["TEST_HOLD_DESKTOP_READ"] = str(hold)
    guest = x_session.Guest(launcher, module, exe, icd, display, work, settings)
    open(os.path.join(guest.drive_c, "tidy"), "w").close()
    try:
        if not check(guest.start_play(), "%s: the guest did not open its play window" % name):
            return
        with open(follow, "a") as f:
            f.write("+0.2 key F\n")
        if when == "held":
            held = "x11: read %d of the desktop's mode held for the test\n" % hold
            if not check(x_session.wait_until(lambda: held in guest.errors() or guest.proc.poll() is not None, 20)
                         and held in guest.errors(), "%s: the runtime's read was never held" % name):
                return
        elif not check(x_session.wait_until(lambda: shows(env, GAME), 20), "%s: the game's mode never showed" % name):
            return
        if when == "pumped":
            # The game pumped its messages since: it is playing in its mode.
            with open(follow, "a") as f:
                f.write("+0.2 key K\n")
            if not check(guest.wait_for("pumped\n"), "%s: the game did not take its messages in its mode" % name):
                return
        xephyr.send_signal(sig)
        xephyr.wait()
        try:
            code = guest.proc.wait(PATIENCE_S)
        except subprocess.TimeoutExpired:
            failures.append("%s: the guest still runs %d s after its display went away (hung)" % (name, PATIENCE_S))
            return
        errors = guest.errors()
        check(code == 143, "%s: exit status %s, not 143 (a logoff's)" % (name, code))
        said = re.findall(r"^\S+: the display %s is gone: ending the game as a logoff$" % re.escape(display), errors,
                          re.M)
        check(len(said) == 1, "%s: %d lines name the display %s as gone, not 1" % (name, len(said), display))
        check("queryendsession_logoff=1\nendsession=1\n" in guest.output(),
              "%s: the play window was not told the session ends at a logoff" % name)
        check("tidied\n" in guest.output(),
              "%s: the play window's last frame, mode change and hiding at WM_ENDSESSION did not return" % name)
        check("FATAL" not in errors, "%s: the guest ended by a fatal error" % name)
        check("has not ended" not in errors, "%s: the end was cut short by its time bound" % name)
        check(not glob.glob(os.path.join(work, "data", "*", "crashes", "*")), "%s: a crash report was written" % name)
        check(not glob.glob(os.path.join(work, "data", "*", "hangs", "*")),
              "%s: a hang report was written (the main thread stopped pumping)" % name)
    finally:
        if failures and failures[-1].startswith(name):
            print("%s: output of the guest:\n%s\nstandard error:\n%s" % (name, guest.output(), guest.errors()))
        x_session.stop(guest.proc)
        x_session.stop(xephyr)


def main():
    top = tempfile.mkdtemp(prefix="display_gone_")
    xvfb, outer = x_session.start_server(["Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"])
    try:
        for number, case in enumerate(CASES):
            run_case(number, *case, outer, top)
    finally:
        x_session.stop(xvfb)
        shutil.rmtree(top, ignore_errors=True)


main()
x_session.finish()

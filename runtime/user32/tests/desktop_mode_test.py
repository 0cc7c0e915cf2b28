"""The desktop's own mode after a game that switched the host's mode ends,
however it ends short of kill -9. Xvfb offers only the size it started with,
so the desktop is a 1024x768 Xephyr (whose RandR takes modes) nested in an
Xvfb. The lifted u32play guest, in exclusive full screen (FULLSCREEN=
exclusive), switches to 640x480 ('F': ChangeDisplaySettingsA with
CDS_FULLSCREEN), which xrandr must show; then it ends by SIGTERM (a logoff),
SIGINT, SIGHUP, ExitProcess, a crash report or a fatal error, and xrandr
must show the desktop at 1024x768 again. A mode the user sets after the
game went back to the desktop's ('F' again) is the desktop's own: the end
keeps it.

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

DESKTOP = (1024, 768)
GAME = (640, 480)
USERS = (800, 600)
failures = []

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


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def screen_size(env):
    out = subprocess.run(["xrandr"], env=env, capture_output=True, text=True).stdout
    m = re.search(r"current (\d+) x (\d+)", out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def run_case(name, how, status, said, display, env, work, users_mode=False):
    follow = os.path.join(work, "follow")
    open(follow, "w").close()
    guest = x_session.Guest(launcher, module, exe, icd, display, work,
                            {"BACKGROUND": "1", "FULLSCREEN": "exclusive", "TEST_INPUT_FOLLOW": follow})
    try:
        if not check(guest.start_play(), "%s: the guest did not open its play window" % name):
            return
        with open(follow, "a") as f:
            f.write("+0.2 key F\n")
        if not check(guest.wait_for("fullscreen=1\n") and x_session.wait_until(lambda: screen_size(env) == GAME, 20),
                     "%s: the game's mode never came: the screen is %s" % (name, screen_size(env))):
            return
        desktop = DESKTOP
        if users_mode:
            with open(follow, "a") as f:
                f.write("+0.2 key F\n")
            if not check(guest.wait_for("fullscreen=0\n") and
                         x_session.wait_until(lambda: screen_size(env) == DESKTOP, 20),
                         "%s: the desktop's mode never came back: the screen is %s" % (name, screen_size(env))):
                return
            subprocess.run(["xrandr", "-s", "%dx%d" % USERS], env=env, check=True)
            desktop = USERS
        if isinstance(how, str):
            with open(follow, "a") as f:
                f.write("+0.2 key %s\n" % how)
        else:
            guest.proc.send_signal(how)
        try:
            code = guest.proc.wait(x_session.PATIENCE_S)
        except subprocess.TimeoutExpired:
            failures.append("%s: the guest did not end" % name)
            return
        check(code == status, "%s: exit status %s, not %s" % (name, code, status))
        check(said in guest.errors(), "%s: standard error does not say %r" % (name, said))
        # Read at once: the mode is given back before the process ends.
        size = screen_size(env)
        check(size == desktop, "%s: the desktop was left at %s, not %s" % (name, size, desktop))
        if size != DESKTOP:
            subprocess.run(["xrandr", "-s", "%dx%d" % DESKTOP], env=env)
    finally:
        if failures and failures[-1].startswith(name):
            print("%s: output of the guest:\n%s\nstandard error:\n%s" % (name, guest.output(), guest.errors()))
        x_session.stop(guest.proc)


def main():
    top = tempfile.mkdtemp(prefix="desktop_mode_")
    xvfb, outer = x_session.start_server(["Xvfb", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"])
    xephyr = None
    try:
        xephyr, display = x_session.start_server(
            ["Xephyr", "-screen", "%dx%d" % DESKTOP, "+extension", "RANDR", "-nolisten", "tcp"],
            env=dict(os.environ, DISPLAY=outer))
        env = dict(os.environ, DISPLAY=display)
        if not check(screen_size(env) == DESKTOP, "Xephyr's screen is %s" % (screen_size(env),)):
            return
        for i, (name, how, status, said) in enumerate(ENDS):
            work = os.path.join(top, str(i))
            os.makedirs(work)
            run_case(name, how, status, said, display, env, work)
        work = os.path.join(top, "users")
        os.makedirs(work)
        run_case("the user's mode", signal.SIGTERM, 143, "SIGTERM", display, env, work, users_mode=True)
    finally:
        x_session.stop(xephyr)
        x_session.stop(xvfb)
        shutil.rmtree(top, ignore_errors=True)


main()
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)

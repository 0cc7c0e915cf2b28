#!/usr/bin/python3
"""start_x (xserver.py) against a stand-in Xvfb that writes its display
number to -displayfd in pieces, as the real one writes the number and its
newline apart: the whole number is read, the server outlives its last
write, the pipe is not left open, and a server that never ends the line
fails the start within the bound instead of giving a display.

usage: xserver_test.py"""
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xserver  # noqa: E402

# The stand-in: writes each piece of FAKE_XVFB_PIECES ("|" between them)
# with a pause before the next, as Xvfb does ("Cannot write display number
# to fd" and status 1 when a write finds the reader gone), marks that it
# wrote them all, and then runs until it is killed (with FAKE_XVFB_HOLD
# set, its end of the pipe kept open).
FAKE = r'''#!/usr/bin/python3
import os, sys, time
fd = int(sys.argv[sys.argv.index("-displayfd") + 1])
mark = os.environ["FAKE_XVFB_MARK"]
for piece in os.environ["FAKE_XVFB_PIECES"].split("|"):
    time.sleep(0.3)
    try:
        os.write(fd, piece.encode())
    except BrokenPipeError:
        open(mark, "w").write("Cannot write display number to fd %d\n" % fd)
        sys.exit(1)
if not os.environ.get("FAKE_XVFB_HOLD"):
    os.close(fd)
open(mark, "w").write("wrote all\n")
while True:
    time.sleep(1)
'''

failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAIL", what, flush=True)


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def wait_for(path, patience=10):
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline and not os.path.exists(path):
        time.sleep(0.05)
    time.sleep(0.1)  # the line is written just after the file is made
    return open(path).read().strip() if os.path.exists(path) else "(nothing)"


with tempfile.TemporaryDirectory() as work:
    fake = os.path.join(work, "Xvfb")
    with open(fake, "w") as f:
        f.write(FAKE)
    os.chmod(fake, 0o755)
    os.environ["PATH"] = work + os.pathsep + os.environ["PATH"]
    xserver.PATIENCE_S = 3

    # pieces the stand-in writes, whether it keeps the pipe open after
    # them, the display start_x must give (None: it must end the start
    # saying the server did not start)
    cases = [
        ("number, then its newline", "17|\n", False, ":17"),
        ("number split, then its newline", "1|7\n", False, ":17"),
        ("a number, then the pipe closed", "5", False, None),
        ("a number that never ends its line", "5", True, None),
        ("nothing at all", "", False, None),
    ]
    for name, pieces, hold, want in cases:
        mark = os.path.join(work, "mark")
        if os.path.exists(mark):
            os.unlink(mark)
        os.environ["FAKE_XVFB_PIECES"] = pieces
        os.environ["FAKE_XVFB_MARK"] = mark
        os.environ["FAKE_XVFB_HOLD"] = "1" if hold else ""
        before = open_fds()
        started = time.monotonic()
        try:
            server, display = xserver.start_x()
        except SystemExit as e:
            server, display = None, None
            check(f"{name}: ends the start saying why (got {e.code!r})", e.code == "Xvfb did not start")
            check(f"{name}: gives up within the bound ({time.monotonic() - started:.1f} s)",
                  time.monotonic() - started < xserver.PATIENCE_S + 5)
        check(f"{name}: display {display!r}, want {want!r}", display == want)
        check(f"{name}: the pipe's descriptors are all closed ({sorted(open_fds() - before)} left open)",
              open_fds() == before)
        if server:
            said = wait_for(mark)
            check(f"{name}: the server wrote its whole line and still runs ({said!r}, status {server.poll()})",
                  said == "wrote all" and server.poll() is None)
            server.kill()
            server.wait()

print("%d cases, %d failures" % (len(cases), len(failures)))
sys.exit(1 if failures else 0)

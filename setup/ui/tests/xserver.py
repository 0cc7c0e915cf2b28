"""A private X server for the window checks."""
import os
import select
import subprocess
import sys
import time

# How long Xvfb may take to give its display number: generous, since a
# loaded machine may be slow to start it; the wait ends as soon as it has.
PATIENCE_S = 30


def read_display_number(fd, patience):
    """The display number a server writes to its -displayfd, read up to its
    newline (Xvfb writes the number and the newline apart, and dies when the
    reader has gone between them), or "" when the server closes the pipe or
    gives no whole line within `patience` seconds."""
    deadline = time.monotonic() + patience
    number = b""
    while not number.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return ""
        chunk = os.read(fd, 16)
        if not chunk:
            return ""
        number += chunk
    return number.decode().strip()


def start_x():
    """Starts Xvfb on a free display number; returns the process and the display name."""
    r, w = os.pipe()
    # -noreset: a server that resets when its last client leaves writes its
    # number again, and dies when nobody reads it.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    try:
        number = read_display_number(r, PATIENCE_S)
    finally:
        os.close(r)
    if not number:
        xvfb.kill()
        xvfb.wait()
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number

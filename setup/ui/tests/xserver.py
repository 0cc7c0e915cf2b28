"""A private X server for the window checks."""
import os
import select
import subprocess
import sys


def start_x():
    """Starts Xvfb on a free display number; returns the process and the display name."""
    r, w = os.pipe()
    # -noreset: a server that resets when its last client leaves writes its
    # number again, and dies when nobody reads it.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    ready, _, _ = select.select([r], [], [], 30)
    number = os.read(r, 16).decode().strip() if ready else ""
    if not number:
        xvfb.kill()
        sys.exit("Xvfb did not start")
    return xvfb, ":" + number

"""Runs gfx_demo in its own Xvfb on lavapipe, takes an xwd dump of the root
window while it presents, decodes it with Pillow and checks the letterbox
bars and the colour at the centre of every quad the demo reports.

argv: gfx_demo, xwd, lavapipe ICD file."""
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xwd_pixels import grab  # noqa: E402

demo, xwd, icd = sys.argv[1:4]
WIN_W, WIN_H, BACK_W, BACK_H = 640, 360, 320, 240
# Where the 320x240 back buffer lands in the 640x360 window: 480x360 at x 80.
FIT_LEFT, FIT_TOP, SCALE = 80, 0, 1.5
TOLERANCE = 3
# How long the screen may take to show the demo's picture.
PICTURE_BOUND = 120


def start_xvfb():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                            pass_fds=[write_fd])
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 1)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    return xvfb, ":" + number.decode().strip()


def close(a, b):
    return all(abs(x - y) <= TOLERANCE for x, y in zip(a, b))


def picture_faults(image, cells):
    """What the screenshot shows wrong: the bars, the background and the
    centre of each quad."""
    faults = []

    def at(x, y):
        return image.getpixel((x, y))

    # Bars left and right of the fitted image, the image's background.
    for x, y in [(5, 5), (40, 180), (78, 350), (562, 10), (635, 355)]:
        if at(x, y) != (0, 0, 0):
            faults.append(f"bar pixel {x},{y} is {at(x, y)}")
    background = (0x20, 0x30, 0x40)
    for bx, by in [(2, 2), (BACK_W - 3, BACK_H - 3)]:
        x, y = int(FIT_LEFT + (bx + 0.5) * SCALE), int(FIT_TOP + (by + 0.5) * SCALE)
        if not close(at(x, y), background):
            faults.append(f"background at {x},{y} is {at(x, y)}")
    for (x0, y0, x1, y1), argb in cells:
        cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
        x, y = int(FIT_LEFT + cx * SCALE), int(FIT_TOP + cy * SCALE)
        want = ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255)
        if not close(at(x, y), want):
            faults.append(f"quad {x0},{y0}: {at(x, y)} at {x},{y}, want {want}")
    return faults


def main():
    xvfb, display = start_xvfb()
    failures = []
    try:
        env = dict(os.environ, DISPLAY=display, VK_ICD_FILENAMES=icd)
        # The demo presents until it is told to quit; the bound below only
        # ends a hang.
        proc = subprocess.Popen([demo, "--window", f"{WIN_W}x{WIN_H}", "--back", f"{BACK_W}x{BACK_H}",
                                 "--seconds", str(PICTURE_BOUND + 60)], env=env, stdout=subprocess.PIPE, text=True)
        cells = []
        for line in proc.stdout:
            words = line.split()
            if words[0] == "cell":
                cells.append(([int(w) for w in words[1:5]], int(words[5], 16)))
            if words[0] == "presenting":
                break
        # A frame presented is on the screen some time later (much later on
        # a busy machine): the screen is read until it shows the picture.
        deadline = time.monotonic() + PICTURE_BOUND
        while True:
            faults = picture_faults(grab(xwd, display), cells)
            if not faults or time.monotonic() > deadline or proc.poll() is not None:
                break
            time.sleep(0.2)
        failures += faults
        proc.terminate()  # SDL turns the signal into a quit event
        rest = proc.communicate(timeout=60)[0]
        if proc.returncode != 0 or "done" not in rest:
            failures.append(f"demo ended with status {proc.returncode}")
        if len(cells) < 20:
            failures.append(f"only {len(cells)} quads reported")
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(timeout=2)
        except subprocess.TimeoutExpired:
            print(f"Xvfb {xvfb.pid} did not stop within 2 s of SIGTERM: killed with SIGKILL", file=sys.stderr)
            xvfb.kill()
            xvfb.wait()
    for f in failures:
        print(f)
    return 1 if failures else 0


sys.exit(main())

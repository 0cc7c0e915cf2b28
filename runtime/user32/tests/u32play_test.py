"""Runs the lifted u32play guest through the launcher on an Xvfb of its own
(display from -displayfd, stopped by its process id) on lavapipe, with
screenshots of every frame from frame 5 on (SHOT_EVERY=1, SHOT_FROM=5).
Once the guest says "status ready" the test lets it open its OpenGL window;
frame 5's screenshot (a BMP file read by Pillow) must hold the 320x240 frame
with the background and the square at its starting place, pixel for pixel,
and no frame before 5 may have one. Then the test appends its scripted
input to the follow file (TEST_INPUT_FOLLOW): the right arrow moves the square,
a click at (200, 100) centres it there, 'F' twice goes to a 640x480 fullscreen
display and back, Escape quits; requested shots after each step must show the
square where the guest says it is, at the frame size of the moment.

With "wayland" after them the guest runs on the Wayland compositor the
environment names (scripts/weston.sh starts Weston's headless one; no X
server at all) with FULLSCREEN=exclusive: SDL emulates the 640x480 mode
there by scaling, and the guest must still get its mode (ChangeDisplaySettingsA
answers DISP_CHANGE_SUCCESSFUL, 0) and draw its frames at that size.

argv: launcher, game module, guest exe, lavapipe ICD[, wayland]."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

launcher, module, exe, icd = sys.argv[1:5]
WAYLAND = sys.argv[5:] == ["wayland"]

BACKGROUND = (32, 48, 64)
SQUARE = (255, 192, 0)
SIZE = 32
# A bound on waits for the guest, so that a hung guest fails the test
# instead of blocking it; never a measure of speed.
PATIENCE_S = 120

EXPECTED_START = """status ready
size 320x240
make_current=1
start square=40,40
"""

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def start_xvfb():
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 1)
        if not chunk:
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(read_fd)
    return xvfb, ":" + number.decode().strip()


def wait_for(path, text, proc):
    deadline = time.monotonic() + PATIENCE_S
    while time.monotonic() < deadline:
        with open(path) as f:
            if text in f.read():
                return True
        if proc.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def check_shot(path, size, corner):
    try:
        image = Image.open(path)
    except OSError as e:
        failures.append("%s: %s" % (os.path.basename(path), e))
        return
    name = os.path.basename(path)
    check(image.format == "BMP", "%s is %s" % (name, image.format))
    check(image.size == size, "%s size %s, expected %s" % (name, image.size, size))
    rgb = image.convert("RGB")
    w, h = rgb.size
    x0, y0 = corner
    wrong = 0
    for y in range(h):
        for x in range(w):
            inside = x0 <= x < x0 + SIZE and y0 <= y < y0 + SIZE
            if rgb.getpixel((x, y)) != (SQUARE if inside else BACKGROUND):
                wrong += 1
    check(wrong == 0, "%s: %d pixels differ from a square at %s" % (name, wrong, corner))


# The scripted steps: (lines appended, the shot that follows, its size, the
# square's corner in it, the guest's line for the step). Times are relative to
# when the guest reads the line, with room for slow frames.
SCRIPT = [
    ("+0.2 key Right\n+1.5 shot moved\n", "moved", (320, 240), (60, 40), "key square=60,40\n"),
    ("+0.2 pointer 200 100\n+0.6 click\n+2.0 shot clicked\n", "clicked", (320, 240), (184, 84),
     "click square=184,84\n"),
    ("+0.2 key F\n+3.0 shot full\n", "full", (640, 480), (184, 84), "fullscreen=1\n"),
    ("+0.2 key F\n+3.0 shot windowed\n", "windowed", (320, 240), (184, 84), "fullscreen=0\n"),
]


def main():
    work = tempfile.mkdtemp(prefix="u32play_")
    xvfb, display = (None, None) if WAYLAND else start_xvfb()
    proc = None
    try:
        name = os.path.splitext(os.path.basename(exe))[0]
        prefix = name.upper() + "_"
        drive_c = os.path.join(work, "data", name, "drive_c")
        os.makedirs(drive_c)
        shots = os.path.join(work, "shots")
        os.makedirs(shots)
        follow = os.path.join(work, "follow")
        open(follow, "w").close()
        env = dict(os.environ)
        if WAYLAND:
            env.pop("DISPLAY", None)
            env[prefix + "FULLSCREEN"] = "exclusive"
        else:
            env["DISPLAY"] = display
        env.update({
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "VK_ICD_FILENAMES": icd,
            prefix + "BACKGROUND": "1",
            prefix + "SHOT_EVERY": "1",
            prefix + "SHOT_FROM": "5",
            prefix + "SHOT_DIR": shots,
            prefix + "TEST_INPUT_FOLLOW": follow,
        })
        out_path, err_path = os.path.join(work, "out"), os.path.join(work, "err")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen([launcher, "--module", module, "--exe", exe], stdout=out, stderr=err, env=env)
        if not wait_for(out_path, "status ready\n", proc):
            failures.append("the guest never said 'status ready'")
        else:
            open(os.path.join(drive_c, "go"), "w").close()
            # Frame 5 is complete once frame 6 is being written.
            deadline = time.monotonic() + PATIENCE_S
            while not os.path.exists(os.path.join(shots, "frame_00006.bmp")) and proc.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
            check_shot(os.path.join(shots, "frame_00005.bmp"), (320, 240), (40, 40))
            check(not os.path.exists(os.path.join(shots, "frame_00004.bmp")), "a shot before SHOT_FROM")
            for lines, shot, size, corner, said in SCRIPT:
                if failures:
                    break
                with open(follow, "a") as f:
                    f.write(lines)
                path = os.path.join(shots, shot + ".bmp")
                deadline = time.monotonic() + PATIENCE_S
                while not os.path.exists(path) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.2)  # the file is written whole before the next frame
                check(said in open(out_path).read(), "the guest never said %r" % said)
                check_shot(path, size, corner)
            if not failures:
                with open(follow, "a") as f:
                    f.write("+0.2 key Escape\n")
                try:
                    check(proc.wait(PATIENCE_S) == 0, "exit code %s" % proc.returncode)
                except subprocess.TimeoutExpired:
                    failures.append("Escape did not end the guest")
        output = open(out_path).read()
        check(output.startswith(EXPECTED_START), "output:\n%s" % output)
        if not failures:
            check(output.endswith("escape\nquit=1\n"), "output:\n%s" % output)
        if WAYLAND:
            check("change_display=0\nsize 640x480\nfullscreen=1\n" in output, "the mode was refused:\n%s" % output)
        err = open(err_path).read()
        if failures:
            print("standard error of the guest:\n" + err)
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


main()

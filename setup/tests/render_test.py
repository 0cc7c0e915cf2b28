"""Orindel --setup render: seven PNG previews of exact sizes, drawn without a
display, in sample order; a preview that cannot be written is ignored, and
one whose image cannot be made is reported and ends the run with a failure
(bars then say nothing). Pillow reads the images back."""
import os
import subprocess
import sys
import tempfile

from PIL import Image

from record import GAME_LABELS, whole_record

orindel = sys.argv[1]
no_surface = sys.argv[2]  # a preloaded library under which no colour image can be made
failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print("FAIL", what)


def render(out, data, kit, verb="render", **env):
    env = dict(os.environ, ORINDEL_DATA=data, ORINDEL_KIT=kit, DISPLAY="", WAYLAND_DISPLAY="", **env)
    return subprocess.run([orindel, "--setup", verb, out], env=env, capture_output=True, text=True, timeout=120)


names = ["1-welcome", "2-files", "4-build", "4-lifting", "4-failed", "5-ready", "6-launcher"]
with tempfile.TemporaryDirectory() as tmp:
    kit = os.path.join(tmp, "kit")
    os.makedirs(kit)
    with open(os.path.join(kit, "stamp.txt"), "w") as f:
        f.write("s1\n")
    # A data folder whose game is installed and built: the setup samples
    # still show the setup pages.
    data = os.path.join(tmp, "data")
    for d in ("game", "build/current"):
        os.makedirs(os.path.join(data, d))
    for f, text in (("game/Orindel-install.json", whole_record(GAME_LABELS)), ("build/current/thvl.dylib", "m"),
                    ("build/current/stamp.txt", "s1")):
        with open(os.path.join(data, f), "w") as out:
            out.write(text)
    status = subprocess.run([orindel, "--setup", "status"], env=dict(os.environ, ORINDEL_DATA=data, ORINDEL_KIT=kit),
                            capture_output=True, text=True).stdout.strip()
    check(f"fixture folder is ready ({status})", status == "ready")

    out = os.path.join(tmp, "new", "nested")
    r = render(out, data, kit)
    check(f"exit 0 ({r.returncode}): {r.stderr}", r.returncode == 0)
    check(f"report lines {r.stdout!r}", r.stdout.splitlines() == [f"rendered {n}.png" for n in names])
    for n in names:
        path = os.path.join(out, n + ".png")
        if not os.path.exists(path):
            check(f"{n}.png written", False)
            continue
        im = Image.open(path).convert("RGB")
        size = (560, 330) if n == "6-launcher" else (760, 560)
        check(f"{n} size {im.size}", im.size == size)
        # The header's background at its top left corner.
        check(f"{n} header {im.getpixel((3, 3))}", im.getpixel((3, 3)) == (0x05, 0x08, 0x0E))

    # The failed sample's warning texts are drawn in the warning colour.
    im = Image.open(os.path.join(out, "4-failed.png")).convert("RGB")
    ember = sum(1 for p in im.getdata() if abs(p[0] - 0xE5) < 12 and abs(p[1] - 0x9A) < 12 and abs(p[2] - 0x5B) < 12)
    check(f"ember pixels in 4-failed ({ember})", ember > 50)
    im = Image.open(os.path.join(out, "1-welcome.png")).convert("RGB")
    ember = sum(1 for p in im.getdata() if abs(p[0] - 0xE5) < 12 and abs(p[1] - 0x9A) < 12 and abs(p[2] - 0x5B) < 12)
    check(f"the missing tools' row is in ember in 1-welcome ({ember})", ember > 20)

    # An output folder that cannot hold the files: the images are drawn and
    # reported all the same.
    blocker = os.path.join(tmp, "file")
    open(blocker, "w").close()
    for verb, lines in (("render", [f"rendered {n}.png" for n in names]), ("bars", ["rendered bars.png"])):
        r = render(blocker, data, kit, verb)
        check(f"{verb} unwritable: exit 0 ({r.returncode})", r.returncode == 0)
        check(f"{verb} unwritable: report {r.stdout!r}", r.stdout.splitlines() == lines)

    # No image can be made: render names the first sample and stops, bars
    # says nothing; neither writes a file.
    for verb, report in (("render", "no: cannot render 1-welcome\n"), ("bars", "")):
        out = os.path.join(tmp, "no-surface-" + verb)
        r = render(out, data, kit, verb, LD_PRELOAD=no_surface)
        check(f"{verb} without an image: exit 1 ({r.returncode}): {r.stderr}", r.returncode == 1)
        check(f"{verb} without an image: report {r.stdout!r}", r.stdout == report)
        check(f"{verb} without an image: no files {os.listdir(out)}", os.listdir(out) == [])

sys.exit(1 if failures else 0)

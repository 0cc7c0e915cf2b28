#!/usr/bin/python3
"""Checks runs of the sample game (run_glgame.sh).

native EXPECTED NATIVE_DIR
    The native twin's run: exit code 0, settings file equal to EXPECTED,
    every frame written, the tone written whole, and the input seen in the
    frames (the click's marker appears at the clicked pixel after the latch
    frame, not before; never when EXPECTED has no click).
lifted EXPECTED NATIVE_DIR LIFTED_DIR
    The same checks of the lifted run, then the lifted run against the twin:
    the same output, settings file, registry values and tone bytes, and every
    frame alike pixel by pixel within the tolerance below.

Frames are read with Pillow (the launcher's are SDL's 32-bit BMPs, the
twin's are 24-bit BMPs); only red, green and blue are compared.
"""
import os
import sys

from PIL import Image

FRAMES = 32
LATCH = 16
SIZE = (320, 240)
TONE_BYTES = 22050 // 4 * 2
MARKER = (200, 148)  # inside the marker triangle drawn at the click (200, 150)
# Per-pixel tolerance: a channel may differ by at most TOLERANCE; at most
# ALLOWED pixels of a frame (0.2 %) may exceed it, for edges and texels where
# two rasterizers' rounding lands on different sides.
TOLERANCE = 10
ALLOWED = SIZE[0] * SIZE[1] // 500

errors = []


def fail(msg):
    errors.append(msg)


def read(path, mode="rb"):
    try:
        with open(path, mode) as f:
            return f.read()
    except OSError as e:
        fail(f"{path}: {e.strerror}")
        return None


def frame(folder, k):
    path = os.path.join(folder, "frames", f"frame_{k:05d}.bmp")
    try:
        return Image.open(path).convert("RGB")
    except OSError:
        fail(f"missing or unreadable frame {path}")
        return None


def is_marker(px):
    r, g, b = px
    return r > 200 and g > 200 and b < 120


def check_run(name, folder, expected, cfg_path):
    clicked = "clicks=0" not in (expected or "")
    out = read(os.path.join(folder, "out"), "r") or ""
    if not out.rstrip().endswith("exit=0"):
        fail(f"{name}: the game did not exit with 0: {out.strip().splitlines()[-1:] }")
    cfg = read(cfg_path, "r")
    if cfg is not None and cfg != expected:
        fail(f"{name}: settings file differs from the expected one:\n{cfg}")
    tone = read(os.path.join(folder, "audio.raw"))
    if tone is not None and len(tone) != TONE_BYTES:
        fail(f"{name}: tone of {len(tone)} bytes, want {TONE_BYTES}")
    frames = {}
    for k in range(1, FRAMES + 1):
        img = frame(folder, k)
        if img is None:
            continue
        if img.size != SIZE:
            fail(f"{name}: frame {k} is {img.size}, want {SIZE}")
            continue
        frames[k] = img
        seen = is_marker(img.getpixel(MARKER))
        if seen != (k > LATCH and clicked):
            fail(f"{name}: frame {k}: click marker {'shown' if seen else 'missing'} at {MARKER}")
    extra = os.path.join(folder, "frames", f"frame_{FRAMES + 1:05d}.bmp")
    if os.path.exists(extra):
        fail(f"{name}: more than {FRAMES} frames presented")
    return out, frames


def registry_of_runtime(path):
    """Values of the game's key in the runtime's registry.txt. Value names
    are compared without case, as the registry looks them up."""
    values, key = {}, None
    for line in (read(path, "r") or "").splitlines():
        if line.startswith("["):
            key = line[1:-1].lower()
        elif key == r"hkcu\software\talvo\glgame" and "\t" in line:
            name, typ, data = (line.split("\t") + [""])[:3]
            values[name.lower()] = (int(typ), data.lower())
    return values


def registry_of_twin(path):
    values = {}
    for line in (read(path, "r") or "").splitlines():
        key, name, typ, data = line.split("\t")
        values[name.lower()] = (int(typ), data)
    return values


def compare_frames(native, lifted):
    for k in range(1, FRAMES + 1):
        if k not in native or k not in lifted:
            continue
        a, b = native[k].tobytes(), lifted[k].tobytes()
        over, worst = 0, 0
        for i in range(0, len(a), 3):
            d = max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2]))
            worst = max(worst, d)
            if d > TOLERANCE:
                over += 1
        print(f"frame {k}: {over} pixels beyond {TOLERANCE}, worst channel difference {worst}")
        if over > ALLOWED:
            fail(f"frame {k}: {over} pixels differ by more than {TOLERANCE} (at most {ALLOWED} may)")


def main():
    mode, expected_path, native_dir = sys.argv[1:4]
    expected = read(expected_path, "r")
    n_out, n_frames = check_run("native twin", native_dir, expected, os.path.join(native_dir, "glgame.cfg"))
    if mode == "lifted":
        lifted_dir = sys.argv[4]
        l_out, l_frames = check_run("lifted game", lifted_dir, expected, os.path.join(lifted_dir, "glgame.cfg"))
        if l_out != n_out:
            fail(f"output differs:\n--- twin\n{n_out}--- lifted\n{l_out}")
        if read(os.path.join(native_dir, "audio.raw")) != read(os.path.join(lifted_dir, "audio.raw")):
            fail("the tone's bytes differ")
        n_reg = registry_of_twin(os.path.join(native_dir, "registry.tsv"))
        l_reg = registry_of_runtime(os.path.join(lifted_dir, "registry.txt"))
        if not n_reg or n_reg != l_reg:
            fail(f"registry values differ:\n  twin   {n_reg}\n  lifted {l_reg}")
        compare_frames(n_frames, l_frames)
    for e in errors:
        print("FAIL:", e)
    if not errors:
        print(f"{mode}: all checks hold")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())

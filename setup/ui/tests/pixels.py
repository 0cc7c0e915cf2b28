#!/usr/bin/python3
"""Draws progress bars offscreen (no display) and checks the images with
Pillow: sizes, and colours at the points the bar's geometry fixes, computed
here from the bar's colours, fade, glow and sweep light.

usage: pixels.py <orindel_ui_probe> <Orindel>"""
import math
import os
import subprocess
import sys
import tempfile

from PIL import Image

probe, orindel = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp(prefix="setup_ui_pixels.")
failures = []

ABYSS = (0x05, 0x08, 0x0E)
GLIM = (0x88, 0xD3, 0xF9)
STOPS = [(0x0A, 0x1E, 0x3C), (0x15, 0x6E, 0xC5), (0x6F, 0xB6, 0xE4)]


def check(what, ok):
    if not ok:
        failures.append(what)


def near(a, b, tol=4):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def bar(name, width, value, *flags, env=None):
    path = os.path.join(work, name + ".png")
    e = dict(os.environ)
    e.pop("DISPLAY", None)
    e.update(env or {})
    subprocess.run([probe, "bar", str(width), value, path, *flags], check=True, env=e)
    im = Image.open(path).convert("RGBA")
    check(f"{name}: size {im.size}", im.size == (width + 8, 16))
    return im


def rgb(im, x, y):
    return im.getpixel((x, y))[:3]


def fill_color(x, f):
    """The fill gradient at bar x (pixel centre) for fill width f."""
    u = x / f * 2
    i = min(int(u), 1)
    k = u - i
    return tuple(a + (b - a) * k for a, b in zip(STOPS[i], STOPS[i + 1]))


def over(top, alpha, below):
    return tuple(t * alpha + b * (1 - alpha) for t, b in zip(top, below))


# W = 400, value 0.5: fill 200.
im = bar("half", 400, "0.5")
# The fill's first columns are the first stop; the track past the fill is abyss.
check(f"first fill column {rgb(im, 5, 8)}", near(rgb(im, 5, 8), fill_color(1.5, 200), 3))
check(f"first fill column is the first stop {rgb(im, 5, 8)}", near(rgb(im, 5, 8), STOPS[0], 4))
check(f"middle of the fill {rgb(im, 104, 6)}", near(rgb(im, 104, 6), fill_color(100.5, 200), 3))
check(f"track {rgb(im, 4 + 300, 8)}", near(rgb(im, 4 + 300, 8), ABYSS, 2))
# The fade: the last 6 points go from opaque to 55 %; under the glow, whose
# alpha falls from 0.6 at the edge to 0 at 9 points (rays avoided).
for x, y in [(194.5, 1.5), (196.5, 1.5), (197.5, 6.5)]:
    fade = 1 - 0.45 * (x - 194) / 6
    glow = 0.6 * (1 - math.hypot(200 - x, 4 - y) / 9)
    want = over(GLIM, glow, over(fill_color(x, 200), fade, ABYSS))
    got = rgb(im, int(x) + 4, int(y) + 4)
    check(f"fade at bar {x},{y}: {got} want {want}", near(got, want, 4))
# The glow is centred on the fill's edge: above the bar it is symmetric about x 200.
row = [im.getpixel((i, 0))[3] for i in range(408)]
peak = max(row)
check(f"glow above the bar {row[196:212]}", peak > 0 and row[203] == row[204] == peak and row[199] < peak)
check("glow is symmetric about the edge", all(row[203 - k] == row[204 + k] for k in range(12)))
check("nothing above the track away from the edge", max(row[:190]) == 0 and max(row[218:]) == 0)

# No value: no fill, no glow, no rays.
im = bar("none", 400, "-", "sweeping", "vesked=0.55")
check("no value: nothing outside the bar", all(im.getpixel((i, j))[3] == 0 for i in range(408) for j in (0, 1, 14, 15)))
check(f"no value: track at the start {rgb(im, 6, 8)}", near(rgb(im, 6, 8), over(GLIM, 0.12 * 0, ABYSS), 20))

# Value above 1: the whole track is filled, fading at its end.
im = bar("over", 400, "1.2")
check(f"value 1.2 fills the track {rgb(im, 4 + 390, 8)}", not near(rgb(im, 4 + 390, 8), ABYSS, 20))
check(f"value 1.2 fills the track {rgb(im, 4 + 100, 8)}", near(rgb(im, 4 + 100, 8), fill_color(100.5, 400), 3))

# The sweep light at 0.55 s on a 400 track covers x from lead to lead + 70
# (lead = 470 * (0.55 / (470 / 220)) - 70 = 51): 0.45 over the fill, 0.12 over
# the track; its gradient is clear, glim at the middle (x = lead + 35), clear.
lead = 470 * (0.55 / (470 / 220)) - 70
mid = int(lead + 35)
u = (mid + 0.5 - lead) / 70
strength = 1 - abs(u - 0.5) * 2
small = bar("small", 400, "0.1", "sweeping", "vesked=0.55")  # fill 40: the light's middle is over the track
want = over(GLIM, 0.12 * strength, ABYSS)
check(f"light over the track {rgb(small, 4 + mid, 8)} want {want}", near(rgb(small, 4 + mid, 8), want, 3))
lit = bar("lit", 400, "0.5", "sweeping", "vesked=0.55")
want = over(GLIM, 0.45 * strength, fill_color(mid + 0.5, 200))
check(f"light over the fill {rgb(lit, 4 + mid, 8)} want {want}", near(rgb(lit, 4 + mid, 8), want, 3))
active = bar("active", 400, "0.5", "sweeping", "active", "vesked=0.55")
want = over(GLIM, 0.7 * strength, fill_color(mid + 0.5, 200))
check(f"active light over the fill {rgb(active, 4 + mid, 8)} want {want}", near(rgb(active, 4 + mid, 8), want, 3))

# Still or reduced motion: no light, rays at rest — the same picture as a bar
# that does not sweep.
rest = bar("rest", 400, "0.5")
still = bar("still", 400, "0.5", "sweeping", "still", "vesked=0.55")
reduced = bar("reduced", 400, "0.5", "sweeping", env={"ORINDEL_REDUCE_MOTION": "1"})
check("still preview draws the bar at rest", still.tobytes() == rest.tobytes())
check("reduced motion draws the bar at rest", reduced.tobytes() == rest.tobytes())
check("a sweeping bar differs from one at rest", lit.tobytes() != rest.tobytes())
# Rays turn with time: at 1.5 s the star is turned by 30 degrees.
turned = bar("turned", 400, "0.5", "vesked=1.5", "sweeping")
check("the star turns", turned.crop((196, 0, 212, 16)).tobytes() != lit.crop((196, 0, 212, 16)).tobytes())

# The bar samples: 720 by 520, eight bars (rows whose fill starts deep blue,
# which no text or background is) in order of the samples, each 600 wide.
out = os.path.join(work, "sheet")
noX = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
noX.update(ORINDEL_KIT=os.path.join(work, "no-kit"), ORINDEL_DATA=os.path.join(work, "data"))
r = subprocess.run([orindel, "--setup", "bars", out], capture_output=True, text=True, env=noX)
check(f"bars output {r.stdout!r}", r.returncode == 0 and r.stdout == "rendered bars.png\n")
sheet = Image.open(os.path.join(out, "bars.png")).convert("RGBA")
check(f"bars.png size {sheet.size}", sheet.size == (720, 520))
def deep_blue(p):
    return p[2] - p[0] > 35 and p[0] < 40


left = min(xx for xx in range(720) for yy in range(0, 520, 2) if deep_blue(sheet.getpixel((xx, yy))))
rows = [(yy, left) for yy in range(520) if deep_blue(sheet.getpixel((left + 1, yy)))]
groups = []
for yy, x0 in rows:
    if groups and yy == groups[-1][-1][0] + 1:
        groups[-1].append((yy, x0))
    else:
        groups.append([(yy, x0)])
check(f"eight bars in bars.png, found {len(groups)}", len(groups) == 8)
# Bar 7 ("100 %, done") is filled to its end, bar 6 ("20 %, stopped") is not.
if len(groups) == 8:
    y7 = groups[6][len(groups[6]) // 2][0]
    x0 = groups[6][0][1]
    check("the done bar is full", not near(sheet.getpixel((x0 + 590, y7))[:3], ABYSS, 20))
    y6 = groups[5][len(groups[5]) // 2][0]
    check("the stopped bar is not", near(sheet.getpixel((x0 + 590, y6))[:3], ABYSS, 3))

# An output folder that cannot be made does not stop the drawing: the sheet
# is still reported as rendered.
blocker = os.path.join(work, "file")
open(blocker, "w").close()
r = subprocess.run([orindel, "--setup", "bars", os.path.join(blocker, "sub")], capture_output=True, text=True, env=noX)
check(f"unwritable folder: {r.returncode} {r.stdout!r}", r.returncode == 0 and r.stdout == "rendered bars.png\n")

for f in failures:
    print("FAIL", f)
if not failures:
    subprocess.run(["rm", "-rf", work])
sys.exit(1 if failures else 0)

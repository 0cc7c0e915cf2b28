#!/usr/bin/python3
"""Checks the progress bar's numeric models, as the diagnostic verbs print
them, against the closed forms computed here with Python's math module.

usage: models_oracle.py <Orindel> --setup"""
import math
import subprocess
import sys

cmd = sys.argv[1:]
failures = []


def run(*args):
    out = subprocess.run(cmd + [str(a) for a in args], capture_output=True, text=True, check=True).stdout
    return out.splitlines()


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


BAND, SPEED = 70.0, 220.0


def period(track):
    q = (track + BAND) / SPEED
    return q if q > 1.2 else 1.2


def lead(track, t):
    p = period(track)
    return (track + BAND) * (math.fmod(t, p) / p) - BAND


def visible(track, t):
    l = lead(track, t)
    lo = l if l > 0 else 0.0
    hi = min(track, l + BAND)
    return (lo, hi) if lo < hi else None


for track in [400.0, 0.0, 720.0, 194.0, -300.0, 12.5]:
    frames = math.ceil(period(track) * 60)
    want = []
    for i in range(frames):
        t = i / 60
        v = visible(track, t)
        want.append("%.4f -" % t if v is None else "%.4f %.2f %.2f %.2f" % (t, lead(track, t), v[0], v[1]))
    expect(f"sweep {track}", run("sweep", track), want)

# Facts stated for the models: the 400-point track sweeps in ~2.1364 s, 129 frames.
expect("sweep 400 frames", len(run("sweep", 400)), 129)
expect("period(0)", period(0.0), 1.2)

for fill, x, active in [(200, 10, False), (200, 10, True), (200, 200, True), (200, 350, False), (0, 0, True), (1, 0.999, False)]:
    want = "%.2f" % ((0.7 if active else 0.45) if x < fill else 0.12)
    args = ["sweep-light", fill, x] + (["active"] if active else [])
    expect(f"sweep-light {fill} {x} {active}", run(*args), [want])

for fill, track in [(0, 400), (400, 400), (200, 400), (-13, 400), (5, 0), (417, 400), (-14, 400), (500, 400), (0, -8), (0, -9)]:
    lo = max(fill - 9.0, -4.0)
    hi = min(track + 4.0, fill + 9.0)
    want = "%.2f %.2f %.2f" % (fill, lo, hi) if lo <= hi else "%.2f -" % fill
    expect(f"edge {fill} {track}", run("edge", fill, track), [want])

for still in [False, True]:
    want = []
    for i in range(13):
        t = i * 0.25
        if still:
            a, l = 0.0, 7.0
        else:
            p = math.fmod(t, 3.0) / 3.0
            a, l = 2 * math.pi * p / 6, 6 + 2 * math.sin(2 * math.pi * p)
        want.append("%.2f %.4f %.4f" % (t, a, l))
    expect(f"edge-rays still={still}", run("edge-rays", *(["still"] if still else [])), want)
# Any other word is not "still".
expect("edge-rays other word", run("edge-rays", "calm"), run("edge-rays"))
rays = run("edge-rays")
expect("ray length 8 at 0.75 s", rays[3].split()[2], "8.0000")
expect("ray angle 30 degrees at 1.5 s", rays[6].split()[1], "%.4f" % math.radians(30))

expect("fill-colors", run("fill-colors"), ["0A1E3C 156EC5 6FB6E4"])
expect("details", run("details"), ["0 Show Details|Details|collapsed", "1 Hide Details|Details|expanded"])

# Bad numbers print nothing and exit 2; wrong argument counts print the usage line.
for args in [["sweep", "abc"], ["sweep", " 4"], ["sweep-light", "1", "x"], ["edge", "1", "4e"], ["bar-bench", "1", "z"]]:
    r = subprocess.run(cmd + args, capture_output=True, text=True)
    expect(f"bad number {args}", (r.returncode, r.stdout), (2, ""))
for args in [["edge", "1"], ["sweep"], ["fill-colors", "x"], ["details", "x"], ["edge-rays", "a", "b"], ["sweep-light", "1", "2", "3", "4"]]:
    r = subprocess.run(cmd + args, capture_output=True, text=True)
    expect(f"usage {args}", (r.returncode, r.stdout.startswith("usage: Orindel --setup")), (2, True))
# A track whose frame count is not a finite number prints no frames.
expect("sweep inf", run("sweep", "inf"), [])
expect("sweep nan (period 1.2)", len(run("sweep", "nan")), 72)

for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)

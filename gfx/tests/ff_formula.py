"""The device's fixed-function formulas where GL has no counterpart.

args D S F: the colours (ARGB) of three combiner cells drawn with diffuse D,
specular S and texture factor F: SELECTARG1(specular); MODULATE(1 - specular,
diffuse); diffuse x factor into the temporary register, then current + temp.

lit: reads a scene (JSON on standard input: ambient, material colours, lights
as the device takes them, points with normals, all in view space) and prints
each point's lit colour by the device's lighting formulas.
"""
import json
import math
import sys


def rgb(argb):
    return [((argb >> s) & 255) / 255.0 for s in (16, 8, 0)]


def pack(c):
    v = [max(0, min(255, int(math.floor(min(max(x, 0.0), 1.0) * 255 + 0.5)))) for x in c]
    return (v[0] << 16) | (v[1] << 8) | v[2]


def args(d, s, f):
    d, s, f = rgb(d), rgb(s), rgb(f)
    cells = [s, [(1 - a) * b for a, b in zip(s, d)], [a + a * b for a, b in zip(d, f)]]
    return [pack(c) for c in cells]


def norm(v):
    n = math.sqrt(sum(x * x for x in v))
    return [x / n for x in v] if n > 0 else v


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def lit(scene):
    """Vertex colours lit as the device lights them (diffuse and ambient
    terms, Direct3D's spot cone, range cut-off), one per point."""
    out = []
    for x, y, z, nx, ny, nz in scene["points"]:
        p, n = [x, y, z], [nx, ny, nz]
        amb, dsum = list(scene["ambient"]), [0.0, 0.0, 0.0]
        for l in scene["lights"]:
            if l["type"] == 3:
                L, att = norm([-v for v in l["direction"]]), 1.0
            else:
                d = [a - b for a, b in zip(l["position"], p)]
                dist = math.sqrt(dot(d, d))
                if dist > l["range"]:
                    continue  # nothing at all, not even ambient
                L = [v / dist for v in d] if dist > 0 else [0.0, 0.0, 1.0]
                a0, a1, a2 = l["att"]
                den = a0 + a1 * dist + a2 * dist * dist
                att = 1.0 / den if den > 0 else 1.0
                if l["type"] == 2:
                    rho = dot(L, norm([-v for v in l["direction"]]))
                    cos_in, cos_out = math.cos(l["theta"] / 2), math.cos(l["phi"] / 2)
                    if rho <= cos_out:
                        att = 0.0
                    elif rho < cos_in:
                        att *= ((rho - cos_out) / (cos_in - cos_out)) ** l["falloff"]
            amb = [a + b * att for a, b in zip(amb, l["ambient"])]
            ndl = dot(n, L)
            if ndl > 0:
                dsum = [a + b * ndl * att for a, b in zip(dsum, l["diffuse"])]
        out.append(pack([e + a * b + c * d for e, a, b, c, d in
                         zip(scene["emissive"], scene["mat_ambient"], amb, scene["mat_diffuse"], dsum)]))
    return out


if __name__ == "__main__":
    if sys.argv[1] == "args":
        print(" ".join(str(v) for v in args(*(int(x) for x in sys.argv[2:5]))))
    else:
        print(" ".join(str(v) for v in lit(json.load(sys.stdin))))

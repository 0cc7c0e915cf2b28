"""Compares an X window dump (xwd) with solid rectangles drawn by Pillow.

usage: xwd_fills.py DUMP WIDTH HEIGHT RECT...   RECT = left,top,right,bottom,RRGGBB
The rectangles are drawn in order over black, right and bottom exclusive.
Prints "same" or the number of differing pixels and the first of them.
"""
import struct
import sys

from PIL import Image, ImageChops, ImageDraw


def read_xwd(path):
    data = open(path, "rb").read()
    f = struct.unpack(">25I", data[:100])
    header_size, version, fmt, depth, width, height = f[0], f[1], f[2], f[3], f[4], f[5]
    byte_order, bpp, bytes_per_line, ncolors = f[7], f[11], f[12], f[19]
    if version != 7 or fmt != 2 or bpp != 32:
        raise SystemExit(f"unexpected dump: version {version} format {fmt} bpp {bpp}")
    start = header_size + 12 * ncolors
    raw = data[start : start + bytes_per_line * height]
    order = "BGRX" if byte_order == 0 else "XRGB"
    return Image.frombuffer("RGB", (width, height), raw, "raw", order, bytes_per_line, 1)


def main():
    got = read_xwd(sys.argv[1])
    size = (int(sys.argv[2]), int(sys.argv[3]))
    if got.size != size:
        print(f"size {got.size[0]}x{got.size[1]}")
        return
    want = Image.new("RGB", size, (0, 0, 0))
    draw = ImageDraw.Draw(want)
    for spec in sys.argv[4:]:
        l, t, r, b, rgb = spec.split(",")
        l, t = max(int(l), 0), max(int(t), 0)
        r, b = min(int(r), size[0]), min(int(b), size[1])
        if l < r and t < b:
            draw.rectangle([l, t, r - 1, b - 1], fill="#" + rgb)
    # The largest difference of the three channels, so that one unit in any
    # channel counts.
    r, g, b = ImageChops.difference(got, want).split()
    diff = ImageChops.lighter(ImageChops.lighter(r, g), b).point(lambda v: 255 if v else 0)
    box = diff.getbbox()
    if box is None:
        print("same")
        return
    count = sum(1 for v in diff.getdata() if v)
    x, y = next((i % size[0], i // size[0]) for i, v in enumerate(diff.getdata()) if v)
    print(f"{count} pixels differ, first at {x},{y}: got {got.getpixel((x, y))} want {want.getpixel((x, y))}")


main()

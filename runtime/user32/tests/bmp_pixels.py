"""Prints a BMP file as Pillow decodes it: "width height" on the first line,
then one line per row of RRGGBB words. Only BMP files are accepted."""
import sys

from PIL import Image

with Image.open(sys.argv[1]) as im:
    if im.format != "BMP":
        sys.exit("not a BMP file: %s" % im.format)
    rgb = im.convert("RGB")
    w, h = rgb.size
    print(w, h)
    px = rgb.load()
    for y in range(h):
        print(" ".join("%02X%02X%02X" % px[x, y] for x in range(w)))

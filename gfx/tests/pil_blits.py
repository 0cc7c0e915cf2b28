"""Pillow's side of the device's blit tests. Reads the input file, writes
little-endian ARGB words to the output file:

  resize IN OUT W H LEFT TOP RIGHT BOTTOM OUT_W OUT_H nearest|bilinear
      IN: W x H ARGB words; the box LEFT,TOP-RIGHT,BOTTOM scaled to OUT_W x OUT_H
  over IN OUT W H BACKGROUND
      IN: W x H ARGB words composited over the opaque ARGB BACKGROUND
  decode IN OUT W H RAWMODE
      IN: W x H pixels in one of Pillow's raw RGB layouts (BGR;16, BGR;15,
      BGR, BGRX), decoded opaque
"""
import struct
import sys

from PIL import Image


def from_argb(data, w, h):
    words = struct.unpack("<%dI" % (w * h), data)
    rgba = b"".join(struct.pack("4B", v >> 16 & 255, v >> 8 & 255, v & 255, v >> 24) for v in words)
    return Image.frombytes("RGBA", (w, h), rgba)


def to_argb(image):
    image = image.convert("RGBA")
    return b"".join(struct.pack("<I", a << 24 | r << 16 | g << 8 | b) for r, g, b, a in image.getdata())


def main():
    op, src, dst = sys.argv[1:4]
    args = sys.argv[4:]
    with open(src, "rb") as f:
        data = f.read()
    w, h = int(args[0]), int(args[1])
    if op == "resize":
        left, top, right, bottom, ow, oh = (int(a) for a in args[2:8])
        filt = {"nearest": Image.NEAREST, "bilinear": Image.BILINEAR}[args[8]]
        out = from_argb(data, w, h).resize((ow, oh), filt, box=(left, top, right, bottom))
    elif op == "over":
        bg = int(args[2], 0)
        back = Image.new("RGBA", (w, h), (bg >> 16 & 255, bg >> 8 & 255, bg & 255, 255))
        out = Image.alpha_composite(back, from_argb(data, w, h))
    elif op == "decode":
        out = Image.frombytes("RGB", (w, h), data, "raw", args[2])
    else:
        raise SystemExit("unknown operation " + op)
    with open(dst, "wb") as f:
        f.write(to_argb(out))


main()

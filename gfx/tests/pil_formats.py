"""Expands every 16-bit value of the 565, 555, 1555 and 4444 layouts to ARGB
with Pillow's raw decoders; writes 4 x 65536 little-endian ARGB words per
layout to the file named by argv[1], in the order 565, x555, 1555, 4444."""
import struct
import sys

from PIL import Image

values = b"".join(struct.pack("<H", v) for v in range(65536))


def decode(mode, raw):
    return Image.frombytes(mode, (65536, 1), values, "raw", raw).getdata()


out = []
for r, g, b in decode("RGB", "BGR;16"):
    out.append(0xFF000000 | r << 16 | g << 8 | b)
for r, g, b in decode("RGB", "BGR;15"):
    out.append(0xFF000000 | r << 16 | g << 8 | b)
for v, (r, g, b) in zip(range(65536), decode("RGB", "BGR;15")):
    out.append((0xFF000000 if v & 0x8000 else 0) | r << 16 | g << 8 | b)
# "RGBA;4B" reads the low byte as (R low nibble, G high) and the high byte as
# (B low, A high); in A4R4G4B4 those nibbles are blue, green, red, alpha.
for b, g, r, a in decode("RGBA", "RGBA;4B"):
    out.append(a << 24 | r << 16 | g << 8 | b)
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<%dI" % len(out), *out))

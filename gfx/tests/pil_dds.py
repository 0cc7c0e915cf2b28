"""Decodes DXT blocks with Pillow's DDS reader. argv: fourcc (DXT1, DXT3 or
DXT5), width, height, block file, output file (width x height RGBA bytes)."""
import io
import struct
import sys

from PIL import Image

fourcc, width, height, blocks, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
data = open(blocks, "rb").read()
header = struct.pack(
    "<4sIIIIIII44sII4sIIIIIIIIII",
    b"DDS ", 124, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000, height, width, len(data), 0, 1, b"\0" * 44,
    32, 0x4, fourcc.encode(), 0, 0, 0, 0, 0, 0x1000, 0, 0, 0, 0)
image = Image.open(io.BytesIO(header + data)).convert("RGBA")
open(out, "wb").write(image.tobytes())

"""Writes a 16x16 one-bit icon (the fixture's RT_ICON and RT_GROUP_ICON)."""
import struct
import sys

w = h = 16
xor = bytes((0xAA if y % 2 else 0x55) for y in range(h) for _ in range(4))
and_mask = bytes(4 * h)
image = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 1, 0, len(xor) + len(and_mask), 0, 0, 2, 0)
image += bytes([0, 0, 0, 0, 255, 255, 255, 0]) + xor + and_mask
header = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", w, h, 2, 0, 1, 1, len(image), 22)
with open(sys.argv[1], "wb") as f:
    f.write(header + image)

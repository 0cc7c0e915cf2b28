"""Reads an X display's root window with xwd and decodes it with Pillow.
Run as a program it prints the R G B of one pixel. argv: xwd, display, x, y."""
import struct
import subprocess
import sys

from PIL import Image


def grab(xwd, display):
    data = subprocess.run([xwd, "-root", "-silent", "-display", display], check=True, capture_output=True).stdout
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    pixels = data[header_size + 12 * ncolors:]
    if bits_per_pixel == 32:
        raw = "BGRX" if byte_order == 0 else "XRGB"
    elif bits_per_pixel == 24:
        raw = "BGR" if byte_order == 0 else "RGB"
    else:
        raise SystemExit(f"unexpected xwd depth {bits_per_pixel}")
    return Image.frombytes("RGB", (width, height), pixels, "raw", raw, bytes_per_line)


if __name__ == "__main__":
    image = grab(sys.argv[1], sys.argv[2])
    print(*image.getpixel((int(sys.argv[3]), int(sys.argv[4]))))

"""The sample kit's icon, drawn here in the window's colours: a dark tile
with a gold rim and a glowing blue diamond. 256 by 256 pixels, PNG.

usage: make_icon.py <out.png>
"""
import sys

from PIL import Image, ImageDraw, ImageFilter

SIZE, SCALE = 256, 4
ABYSS, SLAB2, GLIM, GLIM_DEEP, ICE = (5, 8, 14), (17, 26, 38), (136, 211, 249), (21, 110, 197), (223, 237, 250)
GOLD_BRIGHT, GOLD_DEEP = (238, 210, 167), (171, 127, 82)

n = SIZE * SCALE
tile = Image.new("RGBA", (n, n), (0, 0, 0, 0))
# The tile: a vertical gradient from the window's top colour to its bottom.
gradient = Image.new("RGBA", (1, n))
for y in range(n):
    t = y / (n - 1)
    gradient.putpixel((0, y), tuple(round(SLAB2[i] + (ABYSS[i] - SLAB2[i]) * t) for i in range(3)) + (255,))
gradient = gradient.resize((n, n))
mask = Image.new("L", (n, n), 0)
inset, radius = 8 * SCALE, 52 * SCALE
ImageDraw.Draw(mask).rounded_rectangle((inset, inset, n - inset, n - inset), radius, fill=255)
tile.paste(gradient, (0, 0), mask)
draw = ImageDraw.Draw(tile)
draw.rounded_rectangle((inset, inset, n - inset, n - inset), radius, outline=GOLD_DEEP + (255,), width=5 * SCALE)
draw.rounded_rectangle((inset + 9 * SCALE, inset + 9 * SCALE, n - inset - 9 * SCALE, n - inset - 9 * SCALE),
                       radius - 9 * SCALE, outline=GOLD_BRIGHT + (90,), width=SCALE)

c = n // 2


def diamond(half_w, half_h, dy=0):
    return [(c, c - half_h + dy), (c + half_w, c + dy), (c, c + half_h + dy), (c - half_w, c + dy)]


# The glow under the diamond.
glow = Image.new("RGBA", (n, n), (0, 0, 0, 0))
ImageDraw.Draw(glow).polygon(diamond(62 * SCALE, 86 * SCALE), fill=GLIM + (150,))
glow = glow.filter(ImageFilter.GaussianBlur(22 * SCALE))
tile = Image.alpha_composite(tile, glow)
draw = ImageDraw.Draw(tile)
# The diamond: a deep blue body, a lit left facet and a bright core.
draw.polygon(diamond(50 * SCALE, 74 * SCALE), fill=GLIM_DEEP + (255,))
draw.polygon([(c, c - 74 * SCALE), (c, c + 74 * SCALE), (c - 50 * SCALE, c)], fill=GLIM + (255,))
draw.polygon(diamond(18 * SCALE, 28 * SCALE), fill=ICE + (255,))
draw.line(diamond(50 * SCALE, 74 * SCALE) + [diamond(50 * SCALE, 74 * SCALE)[0]], fill=ICE + (200,), width=2 * SCALE)

tile.resize((SIZE, SIZE), Image.LANCZOS).save(sys.argv[1])

"""The sample kit's faces: freely licensed faces of Debian's font packages,
renamed to the PostScript names the window asks for and compressed to WOFF2.
Their families are renamed too, so that the window can only draw them from
the kit, never from the same faces installed on the system.

usage: make_faces.py <woff2_compress> <out folder> (<source file> <PostScript name> <family>)...
"""
import os
import shutil
import subprocess
import sys
import tempfile

from fontTools.ttLib import TTFont

woff2, out = sys.argv[1:3]
faces = sys.argv[3:]
if not faces or len(faces) % 3:
    sys.exit(__doc__)
os.makedirs(out, exist_ok=True)
with tempfile.TemporaryDirectory() as work:
    for source, postscript, family in zip(faces[0::3], faces[1::3], faces[2::3]):
        font = TTFont(source)
        names = font["name"]
        style = names.getDebugName(17) or names.getDebugName(2) or "Regular"
        for record in list(names.names):
            # Typographic family and style names would bring the old family back.
            if record.nameID in (16, 17, 21, 22):
                names.removeNames(nameID=record.nameID)
        for nid, text in ((1, family), (4, f"{family} {style}"), (6, postscript), (3, f"Orindel sample: {postscript}")):
            names.setName(text, nid, 3, 1, 0x409)
            names.setName(text, nid, 1, 0, 0)
        if "CFF " in font:
            # A CFF face carries its names again; fontconfig reads them there.
            cff = font["CFF "].cff
            cff.fontNames = [postscript]
            top = cff.topDictIndex[0]
            top.FullName = f"{family} {style}"
            top.FamilyName = family
        ext = os.path.splitext(source)[1]
        plain = os.path.join(work, postscript + ext)
        font.save(plain)
        subprocess.run([woff2, plain], check=True, stdout=subprocess.DEVNULL)
        shutil.move(os.path.join(work, postscript + ".woff2"), os.path.join(out, postscript + ".woff2"))

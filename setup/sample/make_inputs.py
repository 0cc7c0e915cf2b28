#!/usr/bin/env python3
"""Makes the sample game's three installer inputs from the built sample
program: the base game's folder (its tome holds k32app.exe), the
expansion's folder (its tome holds k32dll.dll) and the patch (it holds the
program's arguments). Tomes and patch are zip archives with fixed times, so
the same program gives the same bytes.

usage: make_inputs.py k32app.exe k32dll.dll out-folder
"""
import os
import sys
import zipfile


def archive(path, members):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, data)
    os.replace(tmp, path)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    exe, dll, out = sys.argv[1:]
    with open(exe, "rb") as f:
        exe_bytes = f.read()
    with open(dll, "rb") as f:
        dll_bytes = f.read()
    archive(os.path.join(out, "Sample Amber Tide", "Installer Tome.zpa"), [("k32app.exe", exe_bytes)])
    archive(os.path.join(out, "Sample Veiled Spire", "Installer Tome.zpa"), [("k32dll.dll", dll_bytes)])
    archive(os.path.join(out, "K32Sample_Patch.zip"), [("arguments.txt", b"alpha beta\n")])


main()

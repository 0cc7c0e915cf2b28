# The sample game's install: unpacks the program from the base game's tome,
# its DLL from the expansion's tome and the arguments file from the patch
# into the output folder. Members are unpacked by their base names only, so
# nothing lands outside the output folder.
import argparse
import os
import signal
import sys
import zipfile


def unpack(archive, out, wanted):
    with zipfile.ZipFile(archive) as z:
        for name in wanted:
            data = z.read(name)
            with open(os.path.join(out, os.path.basename(name)), "wb") as f:
                f.write(data)


def main():
    p = argparse.ArgumentParser()
    for name in ("ambt", "vspr", "patch", "out"):
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    os.makedirs(a.out)
    unpack(os.path.join(a.ambt, "Installer Tome.zpa"), a.out, ["k32app.exe"])
    print("install Ambt: k32app.exe", flush=True)
    unpack(os.path.join(a.vspr, "Installer Tome.zpa"), a.out, ["k32dll.dll"])
    print("install Vspr: k32dll.dll", flush=True)
    unpack(a.patch, a.out, ["arguments.txt"])
    print("patch 1.26a: arguments.txt", flush=True)


main()

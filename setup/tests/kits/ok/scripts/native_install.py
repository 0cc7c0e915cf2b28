# Test kit: installs by copying the three inputs, printing the install
# script's progress lines (one of them on standard error).
import argparse, os, shutil, sys

p = argparse.ArgumentParser()
for name in ("ambt", "vspr", "patch", "out"):
    p.add_argument("--" + name, required=True)
a = p.parse_args()
os.makedirs(a.out)
shutil.copyfile(os.path.join(a.ambt, "Installer Tome.zpa"), os.path.join(a.out, "ambt.dat"))
print("install Ambt: copied", flush=True)
shutil.copyfile(os.path.join(a.vspr, "Installer Tome.zpa"), os.path.join(a.out, "vspr.dat"))
print("install Vspr: copied", file=sys.stderr, flush=True)
shutil.copyfile(a.patch, os.path.join(a.out, "patch.dat"))
print("patch 1.26a: applied", flush=True)
with open(os.path.join(a.out, "env.txt"), "w") as f:
    for k in sorted(os.environ):
        f.write(f"{k}={os.environ[k]}\n")

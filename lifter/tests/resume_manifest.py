#!/usr/bin/python3
"""Adds a resume site to a guest's lifter manifest: the indirect jmp with
which the guest's longjmp leaves (found in objdump's disassembly).

    resume_manifest.py <objdump> <exe> <function> <manifest in> <manifest out>
"""
import re
import subprocess
import sys


def main(argv):
    if len(argv) != 6:
        sys.stderr.write(__doc__)
        return 2
    objdump, exe, function, base, out = argv[1:]
    text = subprocess.run([objdump, "-d", exe], check=True, capture_output=True, text=True).stdout
    inside = False
    site = None
    for line in text.split("\n"):
        if line.endswith(">:"):
            inside = line.endswith("<%s>:" % function)
            continue
        m = re.match(r"\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} )+\s*jmp\s+\*", line)
        if inside and m:
            site = int(m.group(1), 16)
            break
    if site is None:
        sys.stderr.write("resume_manifest: no indirect jmp in %s\n" % function)
        return 1
    with open(base) as f:
        manifest = f.read()
    with open(out, "w") as f:
        f.write(manifest + "resume %08X\n" % site)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Writes a lifter manifest for a guest from its functions.tsv.

    make_manifest.py <functions.tsv> <out> <directive>:<name> ...

Each pair gives one line "<directive> <address> <name>" for the function of
that name, e.g. setjmp:_tg_setjmp. A name that is not in the list is an error.
"""
import sys


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    names = {}
    with open(argv[1]) as f:
        for line in f.read().split("\n")[1:]:
            fields = line.split("\t")
            if len(fields) >= 8:
                for n in [fields[7]] + [a for a in fields[4].split(",") if a]:
                    names.setdefault(n, fields[0])
    out = []
    for pair in argv[3:]:
        directive, _, name = pair.partition(":")
        if name not in names:
            sys.stderr.write("make_manifest: %s is not in %s\n" % (name, argv[1]))
            return 1
        out.append("%s %s %s\n" % (directive, names[name], name))
    with open(argv[2], "w") as f:
        f.writelines(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

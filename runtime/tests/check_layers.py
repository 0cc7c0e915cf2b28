#!/usr/bin/env python3
"""The runtime's folders are its layers: reads every #include "runtime/..."
of the runtime's sources, tests and benchmarks and fails on one that points
upward, or into another emulated DLL past that DLL's own header.

  contract, platform    the bottom (platform may use contract's export.h)
  core                  uses the two above
  one folder per DLL    uses the core and below; another DLL only through
                        its own header
  launcher              uses everything
lifted.h and lifted_table.cpp, at the top of runtime/, are the contract's.
A folder's tests/ and bench/ may use their own folder whole, and the tests
of the folders at their level or below (the rigs), private headers too.

usage: check_layers.py RUNTIME_DIR
       check_layers.py --self-test   (the check fails where it must)
"""
import os
import re
import sys
import tempfile

LEVELS = {"contract": 0, "platform": 1, "core": 2, "launcher": 4}
# Each emulated DLL, with the headers other DLLs may include.
DLLS = {
    "kernel32": {"kernel32.h"},
    "user32": {"user32.h"},
    "gdi32": {"gdi32.h"},
    "imm32": set(),
    "advapi32": set(),
    "winmm": set(),
    "wsock32": set(),
    "ole32": {"com.h"},
    "shell32": set(),
    "version": set(),
}
DLL_LEVEL = 3
for dll in DLLS:
    LEVELS[dll] = DLL_LEVEL
ROOT_FILES = {"lifted.h": "contract", "lifted_table.cpp": "contract"}
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp|inc|mm|S)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"runtime/([^"]+)"', re.M)


def folder_of(rel):
    """The layer folder of a path relative to runtime/, and whether it lies
    in that folder's tests or benchmarks."""
    parts = rel.split("/")
    if len(parts) == 1:
        return ROOT_FILES.get(parts[0], "?"), False
    return parts[0], len(parts) > 2 and parts[1] in ("tests", "bench")


def problem(src, target):
    """Why src (relative to runtime/) may not include runtime/target, or None."""
    sfolder, stest = folder_of(src)
    tfolder, ttest = folder_of(target)
    if sfolder == "tests":
        return None  # the runtime's own tests of the whole
    for f, path in ((sfolder, src), (tfolder, target)):
        if f not in LEVELS:
            return "%s is in no known layer folder (add it to check_layers.py)" % path
    if ttest and not stest:
        return "code includes a test file"
    if sfolder == tfolder:
        return None
    if LEVELS[tfolder] > LEVELS[sfolder]:
        return "%s (%s) includes the higher layer %s" % (sfolder, src, tfolder)
    if LEVELS[sfolder] == DLL_LEVEL and LEVELS[tfolder] == DLL_LEVEL and not stest:
        if ttest or os.path.basename(target) not in DLLS[tfolder]:
            allowed = ", ".join(sorted(DLLS[tfolder])) or "no header"
            return "%s reaches into %s past its own header (%s)" % (sfolder, target, allowed)
    return None


def check(runtime_dir):
    failures = []
    files = 0
    for dirpath, dirnames, filenames in os.walk(runtime_dir):
        dirnames.sort()
        for name in sorted(filenames):
            if not SOURCE.search(name):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, runtime_dir)
            files += 1
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                why = problem(rel, target)
                if why:
                    failures.append("runtime/%s: #include \"runtime/%s\": %s" % (rel, target, why))
    return files, failures


def self_test():
    """A tree with one allowed and each kind of refused include: every refused
    one must be reported, the allowed ones not."""
    cases = {
        "core/process.cpp": ('#include "runtime/contract/ctx.h"\n#include "runtime/kernel32/kernel32.h"\n', 1),
        "kernel32/files.cpp": ('#include "runtime/core/hle.h"\n#include "runtime/wsock32/socket.h"\n', 1),
        "winmm/wave.cpp": ('#include "runtime/user32/user32.h"\n#include "runtime/launcher/x.h"\n', 1),
        "platform/net.cpp": ('#include "runtime/core/process.h"\n', 1),
        "user32/tests/t.cpp": ('#include "runtime/kernel32/objects.h"\n#include "runtime/user32/window.h"\n', 0),
        "core/tests/t.cpp": ('#include "runtime/kernel32/tests/win32_rig.h"\n', 1),
        "gdi32/gdi32.cpp": ('#include "runtime/user32/tests/display_rig.h"\n', 1),
        "newdll/a.cpp": ('#include "runtime/core/hle.h"\n', 1),
        "launcher/launcher.cpp": ('#include "runtime/core/process.h"\n#include "runtime/user32/present.h"\n', 0),
    }
    with tempfile.TemporaryDirectory() as tmp:
        for rel, (text, _) in cases.items():
            os.makedirs(os.path.join(tmp, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(tmp, rel), "w") as f:
                f.write(text)
        _, failures = check(tmp)
    wrong = []
    for rel, (_, expected) in cases.items():
        got = sum(1 for line in failures if line.startswith("runtime/%s:" % rel))
        if got != expected:
            wrong.append("%s: %d refused includes reported, %d expected" % (rel, got, expected))
    for line in wrong:
        print("check_layers self-test: " + line)
    return 1 if wrong else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.split("usage:")[1].strip())
        return 2
    files, failures = check(sys.argv[1])
    for line in failures:
        print(line)
    if files == 0:
        print("no sources found under %s" % sys.argv[1])
        return 1
    print("%d files, %d includes against the layers" % (files, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

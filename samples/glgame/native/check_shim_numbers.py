#!/usr/bin/python3
"""Every number the native shim header defines (win32_shim.h: messages, keys,
styles, pixel-format flags, registry, file and winmm values) must equal the
Windows headers' own: each becomes a static assertion compiled against
mingw-w64's windows.h and mmsystem.h.
usage: check_shim_numbers.py win32_shim.h i686-w64-mingw32-gcc"""
import re
import subprocess
import sys
import tempfile

shim, gcc = sys.argv[1:3]
checks = []
for line in open(shim):
    m = re.match(r"#define\s+([A-Z_][A-Z0-9_]*)\s+(\S.*?)\s*$", line)
    if m:
        checks.append(m.groups())
if len(checks) < 30:
    sys.exit(f"only {len(checks)} numbers found in {shim}")
src = ["#include <windows.h>", "#include <mmsystem.h>", "#include <stdint.h>"]
for name, value in checks:
    src.append(f'_Static_assert((uintptr_t)({name}) == (uintptr_t)({value}), "{name} is not {value}");')
with tempfile.NamedTemporaryFile("w", suffix=".c") as f:
    f.write("\n".join(src) + "\n")
    f.flush()
    r = subprocess.run([gcc, "-fsyntax-only", f.name], capture_output=True, text=True)
print(r.stdout + r.stderr, end="")
print(f"{len(checks)} numbers checked" if r.returncode == 0 else "the shim's numbers differ from the Windows headers")
sys.exit(r.returncode)

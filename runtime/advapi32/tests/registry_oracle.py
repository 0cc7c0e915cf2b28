"""Reads a registry file of the runtime's line format on its own:
"[key]" lines and "name<TAB>type<TAB>hex" value lines, names with %XX
escapes. Prints one line per key, "K" and the key as hex ("-" for empty), and one per value,
"V", the key as hex, the name as hex, the type and the data hex; "BAD n" for a
line it cannot read."""
import re
import sys


def h(b):
    return b.hex() or "-"


def unescape(text):
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), text)


key = b""
with open(sys.argv[1], "rb") as f:
    data = f.read()
lines = data.split(b"\n")
if lines and lines[-1] == b"":
    lines.pop()
else:
    print("UNTERMINATED")
for number, line in enumerate(lines, 1):
    if not line:
        continue
    if line.startswith(b"["):
        key = unescape(line[1:-1])
        print("K", h(key))
        continue
    parts = line.split(b"\t", 2)
    if len(parts) < 2 or not parts[1].isdigit():
        print("BAD", number)
        continue
    blob = parts[2] if len(parts) == 3 else b""
    print("V", h(key), h(unescape(parts[0])), int(parts[1]), h(bytes.fromhex(blob[: len(blob) // 2 * 2].decode())))

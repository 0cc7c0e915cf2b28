#!/usr/bin/python3
"""Writes Ghidra-style lists for a 32-bit PE file built by mingw-w64.

    make_lists.py <pe file> <out folder>

writes <out>/functions.tsv, <out>/exports.tsv and <out>/jumptables.tsv.
Every file starts with a header line; rows are tab-separated and addresses
are eight upper-case hex digits at the image's preferred base.

functions.tsv  address, size, section, scope, aliases, noreturn, thunk, name
    One row per address of a function symbol (COFF type "function") in an
    executable section. Several names at one address are aliases: the name
    column holds one of them (global before static, then alphabetical), the
    aliases column the others, comma-separated. noreturn is "1" when the
    DWARF data marks the function as not returning, or when it is an import
    thunk (jmp [slot]) to ExitProcess or ExitThread; thunk is "1" for such
    jmp [slot] stubs. Without a symbol table the list is only the header.
exports.tsv    address, type, ordinal, name
    One row per export with an address in the image, by ordinal; type is
    "func" in an executable section, else "data"; the name is empty for an
    export by ordinal only. Forwarders have no address and are left out.
jumptables.tsv jump, targets
    Only the header: jump tables cannot be known from the file without
    analysing its code, which is the lifter's job.
"""

import bisect
import os
import re
import shutil
import struct
import subprocess
import sys

import pefile

IMAGE_SCN_CNT_CODE = 0x00000020
IMAGE_SCN_MEM_EXECUTE = 0x20000000
SYM_SIZE = 18
CLASS_EXTERNAL = 2
CLASS_STATIC = 3
EXIT_IMPORTS = {"ExitProcess", "ExitThread"}


def clean(text):
    """Names go into a tab-separated list: no tabs, line breaks or controls."""
    return "".join(c if 32 <= ord(c) < 127 or ord(c) > 159 else "?" for c in text)


def read_coff_symbols(data, pe):
    """(name, value, section number, type, storage class) of every primary
    symbol record; empty when the file has no (readable) symbol table."""
    fh = pe.FILE_HEADER
    start, count = fh.PointerToSymbolTable, fh.NumberOfSymbols
    if start == 0 or count == 0:
        return []
    table_end = start + count * SYM_SIZE
    if table_end > len(data):
        return []
    strings = b""
    if table_end + 4 <= len(data):
        size = struct.unpack_from("<I", data, table_end)[0]
        strings = data[table_end:table_end + max(size, 4)]
    out = []
    i = 0
    while i < count:
        raw = data[start + i * SYM_SIZE:start + (i + 1) * SYM_SIZE]
        short, value, secnum, typ, sclass, naux = struct.unpack("<8sIhHBB", raw)
        if short[:4] == b"\0\0\0\0":
            off = struct.unpack_from("<I", short, 4)[0]
            end = strings.find(b"\0", off)
            name = strings[off:end if end >= 0 else len(strings)] if off < len(strings) else b""
        else:
            name = short.split(b"\0", 1)[0]
        out.append((name.decode("utf-8", "replace"), value, secnum, typ, sclass))
        i += 1 + naux
    return out


def find_objdump():
    for name in ("i686-w64-mingw32-objdump", "objdump"):
        path = shutil.which(name) or (os.path.exists("/usr/bin/" + name) and "/usr/bin/" + name)
        if path:
            return path
    return None


DIE_RE = re.compile(r"^\s*<(\d+)><([0-9a-f]+)>: Abbrev Number: \d+ \((\w+)\)")
ATTR_RE = re.compile(r"^\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$")
REF_RE = re.compile(r"<0x([0-9a-f]+)>")


def dwarf_noreturn(path):
    """Entry addresses of out-of-line functions that DWARF marks noreturn
    (directly or through their abstract origin or declaration)."""
    objdump = find_objdump()
    if not objdump:
        return set()
    try:
        text = subprocess.run([objdump, "--dwarf=info", path], capture_output=True, text=True,
                              errors="replace", timeout=120).stdout
    except (OSError, subprocess.SubprocessError):
        return set()
    dies = {}
    cur = None
    for line in text.splitlines():
        m = DIE_RE.match(line)
        if m:
            cur = {"tag": m.group(3)}
            dies[int(m.group(2), 16)] = cur
            continue
        m = ATTR_RE.match(line)
        if m and cur is not None:
            cur[m.group(1)] = m.group(2).strip()

    def flagged(die, depth=0):
        if die is None or depth > 8:
            return False
        if die.get("DW_AT_noreturn", "").startswith("1"):
            return True
        for link in ("DW_AT_abstract_origin", "DW_AT_specification"):
            ref = REF_RE.search(die.get(link, ""))
            if ref and flagged(dies.get(int(ref.group(1), 16)), depth + 1):
                return True
        return False

    out = set()
    for die in dies.values():
        if die["tag"] != "DW_TAG_subprogram" or "DW_AT_low_pc" not in die:
            continue
        try:
            low = int(die["DW_AT_low_pc"].split()[0], 16)
        except ValueError:
            continue
        if flagged(die):
            out.add(low)
    return out


def import_slots(pe):
    """IAT address -> imported name (or "#ordinal")."""
    slots = {}
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        for imp in entry.imports:
            name = imp.name.decode("ascii", "replace") if imp.name else "#%d" % imp.ordinal
            slots[imp.address] = name
    return slots


def thunk_target(pe, address, slots):
    """The imported name when the code at address is jmp dword [slot]."""
    try:
        code = pe.get_data(address - pe.OPTIONAL_HEADER.ImageBase, 6)
    except pefile.PEFormatError:
        return None
    if len(code) == 6 and code[0] == 0xFF and code[1] == 0x25:
        return slots.get(struct.unpack_from("<I", code, 2)[0])
    return None


def functions(pe, data, path):
    base = pe.OPTIONAL_HEADER.ImageBase
    sections = pe.sections
    by_address = {}
    # Where a function may end: the next function, global symbol or object
    # file's section start (a ".text" symbol) in the same section.
    bounds = {}
    for name, value, secnum, typ, sclass in read_coff_symbols(data, pe):
        if secnum < 1 or secnum > len(sections):
            continue
        if (typ & 0x30) == 0x20 or sclass == CLASS_EXTERNAL or (sclass == CLASS_STATIC and name.startswith(".")):
            bounds.setdefault(secnum, set()).add(base + sections[secnum - 1].VirtualAddress + value)
        if (typ & 0x30) != 0x20:
            continue
        if sclass not in (CLASS_EXTERNAL, CLASS_STATIC):
            continue
        sec = sections[secnum - 1]
        if not sec.Characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE):
            continue
        if value >= max(sec.Misc_VirtualSize, sec.SizeOfRawData):
            continue
        address = base + sec.VirtualAddress + value
        by_address.setdefault(address, []).append((sclass != CLASS_EXTERNAL, name, sec, secnum))
    if not by_address:
        return []
    noreturn = dwarf_noreturn(path)
    slots = import_slots(pe)
    rows = []
    addresses = sorted(by_address)
    bounds = {k: sorted(v) for k, v in bounds.items()}
    for address in addresses:
        names = sorted(set((static, clean(n)) for static, n, _, _ in by_address[address]))
        sec, secnum = by_address[address][0][2:]
        sec_end = base + sec.VirtualAddress + max(sec.Misc_VirtualSize, sec.SizeOfRawData)
        after = bounds.get(secnum, [])
        i = bisect.bisect_right(after, address)
        end = min(after[i], sec_end) if i < len(after) else sec_end
        imported = thunk_target(pe, address, slots)
        rows.append((address, end - address, clean(sec.Name.rstrip(b"\0").decode("ascii", "replace")),
                     "static" if names[0][0] else "global",
                     ",".join(n for _, n in names[1:]),
                     "1" if address in noreturn or imported in EXIT_IMPORTS else "0",
                     "1" if imported else "0",
                     names[0][1]))
    return rows


def exports(pe):
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]])
    directory = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
    if directory is None:
        return []
    base = pe.OPTIONAL_HEADER.ImageBase
    rows = []
    for sym in sorted(directory.symbols, key=lambda s: s.ordinal):
        if sym.forwarder is not None or not sym.address:
            continue
        sec = pe.get_section_by_rva(sym.address)
        if sec is None:
            continue
        kind = "func" if sec.Characteristics & (IMAGE_SCN_MEM_EXECUTE | IMAGE_SCN_CNT_CODE) else "data"
        name = clean(sym.name.decode("ascii", "replace")) if sym.name else ""
        rows.append((base + sym.address, kind, sym.ordinal, name))
    return rows


def write_list(path, header, rows):
    tmp = path + ".tmp"
    with open(tmp, "w", newline="\n") as f:
        f.write("\t".join(header) + "\n")
        for row in rows:
            f.write("\t".join("%08X" % v if i == 0 else str(v) for i, v in enumerate(row)) + "\n")
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: make_lists.py <pe file> <out folder>\n")
        return 2
    path, out = argv[1], argv[2]
    try:
        with open(path, "rb") as f:
            data = f.read()
        pe = pefile.PE(data=data, fast_load=True)
    except (OSError, pefile.PEFormatError) as e:
        sys.stderr.write("make_lists: %s: %s\n" % (path, e))
        return 1
    if pe.FILE_HEADER.Machine != 0x14C or pe.OPTIONAL_HEADER.Magic != 0x10B:
        sys.stderr.write("make_lists: %s: not a 32-bit i386 PE file\n" % path)
        return 1
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    os.makedirs(out, exist_ok=True)
    write_list(os.path.join(out, "functions.tsv"),
               ["address", "size", "section", "scope", "aliases", "noreturn", "thunk", "name"],
               functions(pe, data, path))
    write_list(os.path.join(out, "exports.tsv"), ["address", "type", "ordinal", "name"], exports(pe))
    write_list(os.path.join(out, "jumptables.tsv"), ["jump", "targets"], [])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

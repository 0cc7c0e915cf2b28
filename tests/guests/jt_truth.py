#!/usr/bin/python3
"""Exact jump tables of a guest, from the compiler's own assembly.

    jt_truth.py annotate <in.s> <out.s>
        copies gcc's assembly and puts a local label Ltalvo_jmp_<n> before
        every indirect jmp, so that its address lands in the symbol table
        (the guest is assembled with -Wa,-L, which keeps local labels).
    jt_truth.py truth <annotated.s> <pe file> <out.tsv>
        writes one row per indirect jmp that goes through a table:

        jump  targets  table  entries  form  bound  index_table  index_entries  function

    jump and targets come first, as in jumptables.tsv, so the file also
    serves as a jump-table list. targets are the table's distinct entries in
    table order; entries counts the table's dwords; form is "jmp" for
    jmp [idx*4+table] and "load" for mov reg,[idx*4+table] / jmp reg; bound is
    the case count of a cmp idx,imm / ja pair in front of the jump (empty when
    the compiler emitted none); index_table and index_entries describe a byte
    table read by movzx in front of the jump (hand-written guests only).
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_lists  # noqa: E402
import pefile  # noqa: E402

JMP_LINE = re.compile(r"^\s*jmp\s+\*")
LABEL = "Ltalvo_jmp_"
JMP_TABLE = re.compile(r"^\s*jmpl?\s+\*(\w+)\(,%(\w+),4\)\s*$")
JMP_REG = re.compile(r"^\s*jmpl?\s+\*%(\w+)\s*$")
LOAD = re.compile(r"^\s*movl\s+(\w+)\(,%(\w+),4\),\s*%(\w+)\s*$")
MOVZX = re.compile(r"^\s*movzbl\s+(\w+)\(%(\w+)\),\s*%(\w+)\s*$")
CMP = re.compile(r"^\s*cmp[bwl]\s+\$(-?\w+),\s*%(\w+)\s*$")
JA = re.compile(r"^\s*ja\s+\w+\s*$")
CODE_LABEL = re.compile(r"^(L\d+|_\w+|\.L\d+)$")
LABEL_DEF = re.compile(r"^(\w+):\s*$")
DATA = re.compile(r"^\s*\.(long|byte)\s+(.*)$")
FULL = {"al": "eax", "ax": "eax", "bl": "ebx", "bx": "ebx", "cl": "ecx", "cx": "ecx", "dl": "edx", "dx": "edx",
        "si": "esi", "di": "edi", "bp": "ebp"}


def annotate(src, dst):
    n = 0
    out = []
    with open(src) as f:
        for line in f:
            if JMP_LINE.match(line):
                out.append("%s%d:\n" % (LABEL, n))
                n += 1
            out.append(line)
    with open(dst, "w") as f:
        f.writelines(out)


def instructions_before(lines, i, limit=8):
    """Up to limit instruction lines before line i, nearest first, stopping at a label."""
    j = i - 1
    found = []
    while j >= 0 and len(found) < limit:
        s = lines[j].split("#", 1)[0].strip()
        j -= 1
        if not s or s.startswith("."):
            continue
        if LABEL_DEF.match(s):
            if CODE_LABEL.match(s[:-1]):
                break
            continue  # debug and annotation labels are not branch targets
        found.append(s)
    return found


def table_values(lines, label, kind):
    """The .long or .byte values after label:, as written."""
    for i, line in enumerate(lines):
        if line.strip() == label + ":":
            values = []
            for follow in lines[i + 1:]:
                m = DATA.match(follow)
                if not m:
                    if follow.strip().startswith((".align", ".p2align")) and not values:
                        continue
                    break
                if m.group(1) != kind:
                    break
                values.extend(v.strip() for v in m.group(2).split(","))
            return values
    raise SystemExit("jt_truth: table %s not found" % label)


def symbol_blocks(pe, data):
    """Symbol name -> address for each source file's block of the symbol table."""
    base = pe.OPTIONAL_HEADER.ImageBase
    blocks = [({}, [])]
    for name, value, secnum, typ, sclass in make_lists.read_coff_symbols(data, pe):
        if sclass == 103:  # .file: a new object file begins
            blocks.append(({}, []))
            continue
        if secnum < 1 or secnum > len(pe.sections):
            continue
        address = base + pe.sections[secnum - 1].VirtualAddress + value
        blocks[-1][0].setdefault(name, address)
        if (typ & 0x30) == 0x20:
            blocks[-1][1].append((address, name))
    return blocks


def truth(src, pe_path, dst):
    with open(src) as f:
        lines = [line.rstrip("\n") for line in f]
    with open(pe_path, "rb") as f:
        data = f.read()
    pe = pefile.PE(data=data, fast_load=True)
    blocks = symbol_blocks(pe, data)
    block = next((b for b in blocks if LABEL + "0" in b[0]), None)
    rows = []
    for i, line in enumerate(lines):
        if not line.startswith(LABEL):
            continue
        jmp = lines[i + 1]
        before = instructions_before(lines, i + 1)
        m = JMP_TABLE.match(jmp)
        if m:
            form, table, index = "jmp", m.group(1), m.group(2)
        else:
            m = JMP_REG.match(jmp)
            load = None
            if m:
                for k, s in enumerate(before):
                    lm = LOAD.match(s)
                    if lm and lm.group(3) == m.group(1):
                        load = lm
                        before = before[k + 1:]
                        break
                    if ("%" + m.group(1)) in s.split(",")[-1]:
                        break
            if not load:
                continue  # an indirect jmp without a table: a tail call through a pointer
            form, table, index = "load", load.group(1), load.group(2)
        if block is None:
            raise SystemExit("jt_truth: %s has no %s labels; was it assembled with -Wa,-L?" % (pe_path, LABEL))
        names = block[0]
        index = FULL.get(index, index)
        index_table, index_entries = "", ""
        bound = ""
        ja_seen = False
        for s in before:
            zm = MOVZX.match(s)
            if zm and not ja_seen and not index_table and FULL.get(zm.group(3), zm.group(3)) == index:
                index_table = "%08X" % names[zm.group(1)]
                index_entries = str(len(table_values(lines, zm.group(1), "byte")))
                index = zm.group(2)
                continue
            if JA.match(s):
                ja_seen = True
                continue
            cm = CMP.match(s)
            if cm and ja_seen and FULL.get(cm.group(2), cm.group(2)) == index:
                bound = str(int(cm.group(1), 0) + 1)
                break
        entries = table_values(lines, table, "long")
        targets = []
        for label in entries:
            address = names[label]
            if address not in targets:
                targets.append(address)
        jump = names[line.rstrip(":")]
        function = max(((a, n) for a, n in block[1] if a <= jump), default=(0, ""))[1]
        rows.append(("%08X" % jump, ",".join("%08X" % t for t in targets), "%08X" % names[table],
                     str(len(entries)), form, bound, index_table, index_entries, function))
    with open(dst + ".tmp", "w") as f:
        f.write("jump\ttargets\ttable\tentries\tform\tbound\tindex_table\tindex_entries\tfunction\n")
        for row in rows:
            f.write("\t".join(row) + "\n")
    os.replace(dst + ".tmp", dst)


def main(argv):
    if len(argv) == 4 and argv[1] == "annotate":
        annotate(argv[2], argv[3])
    elif len(argv) == 5 and argv[1] == "truth":
        truth(argv[2], argv[3], argv[4])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

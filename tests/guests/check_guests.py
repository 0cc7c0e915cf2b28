#!/usr/bin/python3
"""Checks the guests against tools we did not write.

    check_guests.py <guests.json>

- lists: functions.tsv against i686-w64-mingw32-nm (addresses) and objdump -t
  (which symbols are functions), exports.tsv against objdump -p;
- make_lists.py on a stripped guest and on a file that is not a PE;
- jump-table truth against objdump -d and the table bytes read with pefile;
- native twins: output and exit code equal expected/<name>.txt, whose first
  line is "$" and the arguments, then the output, then "exit=<code>"; so do
  the x86-64 builds of the same C that some guests have. Where 32-bit
  programs run through qemu-i386, which does not keep the x87 status word and
  MXCSR flags the processor sets, those x86-64 builds answer for the
  processor instead of their 32-bit twins.
"""

import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_LISTS = os.path.join(HERE, "make_lists.py")
NM = "i686-w64-mingw32-nm"
OBJDUMP = "i686-w64-mingw32-objdump"
GUESTS = []


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


def read_tsv(path):
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[-1] == "", path + " must end with a newline"
    return lines[0].split("\t"), [line.split("\t") for line in lines[1:-1]]


def oracle_functions(path):
    """name -> address of every function symbol (COFF type 0x20) in the file,
    as objdump -t classifies them and nm places them."""
    funcs = set()
    for line in run(OBJDUMP, "-t", path).splitlines():
        m = re.match(r"\[\s*\d+\]\(sec\s+(-?\d+)\)\(fl 0x\w+\)\(ty\s+(\w+)\)\(scl\s+(\d+)\) \(nx \d+\) 0x\w+ (.+)$",
                     line)
        if m and int(m.group(1)) > 0 and int(m.group(2), 16) & 0x30 == 0x20 and m.group(3) in ("2", "3"):
            funcs.add(m.group(4))
    where = {}
    for line in run(NM, path).splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[2] in funcs and parts[1] in "Tt":
            where.setdefault(parts[2], set()).add(int(parts[0], 16))
    return where


def oracle_exports(path):
    """(address, type, ordinal, name) rows from objdump -p."""
    text = run(OBJDUMP, "-p", path)
    if "Export Address Table --" not in text:
        return []
    base = int(re.search(r"^ImageBase\s+(\w+)", text, re.M).group(1), 16)
    ord_base = int(re.search(r"Export Address Table -- Ordinal Base (\d+)", text).group(1))
    names = {}
    block = text.split("[Ordinal/Name Pointer] Table", 1)[1]
    for m in re.finditer(r"^\s*\[\s*(\d+)\] (\S+)$", block, re.M):
        names[int(m.group(1))] = m.group(2)
    code = []
    for m in re.finditer(r"^\s*\d+ (\S+)\s+(\w+)\s+(\w+)\s+\w+\s+\w+\s+\S+\n\s+(.*)$", run(OBJDUMP, "-h", path),
                         re.M):
        if "CODE" in m.group(4):
            code.append((int(m.group(3), 16) - base, int(m.group(2), 16)))
    rows = []
    for m in re.finditer(r"^\s*\[\s*(\d+)\] \+base\[\s*(\d+)\]\s+(\w+) Export RVA$", text, re.M):
        rva = int(m.group(3), 16)
        kind = "func" if any(lo <= rva < lo + size for lo, size in code) else "data"
        rows.append(["%08X" % (base + rva), kind, str(int(m.group(2))), names.get(int(m.group(1)), "")])
        assert int(m.group(2)) == int(m.group(1)) + ord_base
    return rows


def make_lists(pe, out):
    return subprocess.run(["/usr/bin/python3", MAKE_LISTS, pe, out], capture_output=True, text=True)


class Lists(unittest.TestCase):
    def test_functions_match_symbol_table(self):
        for g in GUESTS:
            with self.subTest(guest=g["name"]):
                header, rows = read_tsv(os.path.join(g["lists"], "functions.tsv"))
                self.assertEqual(header[0], "address")
                self.assertEqual(header[5], "noreturn")
                self.assertEqual(header[7], "name")
                listed = {}
                for row in rows:
                    self.assertEqual(len(row), 8, row)
                    for name in [row[7]] + [a for a in row[4].split(",") if a]:
                        listed.setdefault(name, set()).add(int(row[0], 16))
                addresses = [int(row[0], 16) for row in rows]
                self.assertEqual(addresses, sorted(set(addresses)), "one row per address, ascending")
                self.assertEqual(listed, oracle_functions(g["file"]))
                by_name = {row[7]: row for row in rows}
                if "_ExitProcess@4" in by_name:  # the import library's thunk, jmp [slot]
                    row = by_name["_ExitProcess@4"]
                    self.assertEqual(row[5:7], ["1", "1"])
                    self.assertRegex(disassembly(g["file"])[int(row[0], 16)], r"^jmp\s+\*0x[0-9a-f]+$")
                if "_tg_fail" in by_name:  # declared noreturn in C: DWARF says so
                    self.assertEqual(by_name["_tg_fail"][5], "1")
                    self.assertEqual(by_name["_tg_main"][5], "0")

    def test_exports_match_export_table(self):
        for g in GUESTS:
            with self.subTest(guest=g["name"]):
                header, rows = read_tsv(os.path.join(g["lists"], "exports.tsv"))
                self.assertEqual(header, ["address", "type", "ordinal", "name"])
                self.assertEqual(sorted(rows, key=lambda r: int(r[2])), sorted(oracle_exports(g["file"]),
                                                                               key=lambda r: int(r[2])))

    def test_jumptables_list_is_header_only(self):
        for g in GUESTS:
            header, rows = read_tsv(os.path.join(g["lists"], "jumptables.tsv"))
            self.assertEqual((header, rows), (["jump", "targets"], []))

    def test_guests_import_only_kernel32_and_k32dll(self):
        # The runtime emulates kernel32 and loads lifted DLLs; a C runtime
        # import (msvcrt) would make a guest unrunnable.
        for g in GUESTS:
            with self.subTest(guest=g["name"]):
                imports = {}
                dll = None
                for line in run(OBJDUMP, "-p", g["file"]).splitlines():
                    m = re.match(r"^\s*DLL Name: (\S+)$", line)
                    if m:
                        dll = m.group(1).lower()
                        imports[dll] = []
                        continue
                    m = re.match(r"^\s*[0-9a-f]+\s+(\d+)\s+(\S+)$", line)
                    if m and dll:
                        imports[dll].append((int(m.group(1)), m.group(2)))
                self.assertLessEqual(set(imports), {"kernel32.dll", "k32dll.dll"})
                if g["name"] == "k32app":
                    self.assertEqual(sorted(imports["k32dll.dll"]), [(1, "LibAdd"), (2, "LibScale"), (3, "LibApply"),
                                                                     (4, "LibAttachCount"), (7, "<none>")])

    def test_stripped_and_broken_inputs(self):
        dll = next(g for g in GUESTS if g["name"] == "k32dll")
        with tempfile.TemporaryDirectory() as tmp:
            stripped = os.path.join(tmp, "stripped.dll")
            subprocess.run(["i686-w64-mingw32-strip", "-o", stripped, dll["file"]], check=True)
            r = make_lists(stripped, os.path.join(tmp, "out"))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(read_tsv(os.path.join(tmp, "out", "functions.tsv"))[1], [])
            self.assertEqual(read_tsv(os.path.join(tmp, "out", "exports.tsv")),
                             read_tsv(os.path.join(dll["lists"], "exports.tsv")))
            junk = os.path.join(tmp, "junk.exe")
            with open(junk, "wb") as f:
                f.write(b"MZ" + b"\0" * 100)
            r = make_lists(junk, os.path.join(tmp, "junk"))
            self.assertEqual(r.returncode, 1)
            self.assertIn("junk.exe", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "junk", "functions.tsv")))


def disassembly(path):
    """address -> instruction text of the executable sections."""
    out = {}
    for line in run(OBJDUMP, "-d", "--no-show-raw-insn", path).splitlines():
        m = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
        if m:
            out[int(m.group(1), 16)] = m.group(2).strip()
    return out


class JumpTableTruth(unittest.TestCase):
    def test_truth_matches_code_and_table_bytes(self):
        for g in [g for g in GUESTS if g["jt_truth"]]:
            with self.subTest(guest=g["name"]):
                pe = pefile.PE(g["file"], fast_load=True)
                base = pe.OPTIONAL_HEADER.ImageBase
                code = disassembly(g["file"])
                header, rows = read_tsv(g["jt_truth"])
                self.assertEqual(header[:2], ["jump", "targets"])
                self.assertTrue(rows)
                for row in rows:
                    jump, table, entries = int(row[0], 16), int(row[2], 16), int(row[3])
                    insn = code[jump]
                    if row[4] == "jmp":
                        self.assertRegex(insn, r"^jmp\s+\*0x%x\(,%%e\w\w,4\)$" % table)
                    else:
                        self.assertRegex(insn, r"^jmp\s+\*%e\w\w$")
                        before = sorted(a for a in code if a < jump)[-8:]
                        self.assertTrue(any(re.match(r"^mov\s+0x%x\(,%%e\w\w,4\),%s$" % (table, insn.split("*")[1]),
                                                     code[a]) for a in before), row)
                    words = struct.unpack("<%dI" % entries, pe.get_data(table - base, 4 * entries))
                    self.assertEqual(row[1].split(","), ["%08X" % w for w in dict.fromkeys(words)])
                    for w in words:
                        self.assertIn(w, code, "table entry %08X is not an instruction start" % w)
                    if row[6]:
                        count = int(row[7])
                        index = pe.get_data(int(row[6], 16) - base, count)
                        self.assertEqual(max(index) + 1, entries)
                # every table jump in the code is listed
                listed = {int(r[0], 16) for r in rows}
                for address, insn in code.items():
                    if re.match(r"^jmp\s+\*0x[0-9a-f]+\(,%e\w\w,4\)$", insn):
                        self.assertIn(address, listed, "%08X: %s" % (address, insn))


def native32_emulated():
    # scripts/install_deps.sh registers qemu-i386 under this name only when the
    # kernel refuses 32-bit x86 programs.
    try:
        with open("/proc/sys/fs/binfmt_misc/talvo-i386") as f:
            return f.readline().strip() == "enabled"
    except OSError:
        return False


def run_twin(test, exe, expected_path):
    with open(expected_path) as f:
        first, expected = f.read().split("\n", 1)
    test.assertTrue(first.startswith("$"))
    r = subprocess.run([exe] + first[1:].split(), capture_output=True, text=True, timeout=60)
    test.assertEqual(r.stdout + "exit=%d\n" % r.returncode, expected)


class NativeTwins(unittest.TestCase):
    def test_output_and_exit_code(self):
        checked = 0
        emulated = native32_emulated()
        for g in [g for g in GUESTS if g["native"]]:
            with self.subTest(guest=g["name"]):
                self.assertTrue(g["expected"], "no expected/%s.txt" % g["name"])
                # A guest with an x86-64 twin prints what qemu-i386 does not
                # reproduce: its 32-bit twin runs only on the processor.
                if emulated and g.get("native64"):
                    sys.stderr.write("%s: the 32-bit twin runs through qemu-i386 here; its x86-64 build is "
                                     "checked instead\n" % g["name"])
                    continue
                run_twin(self, g["native"], g["expected"])
                checked += 1
        self.assertGreater(checked, 0)

    def test_x86_64_builds_of_the_same_c(self):
        twins = [g for g in GUESTS if g.get("native64")]
        self.assertTrue(twins, "no guest has an x86-64 twin")
        for g in twins:
            with self.subTest(guest=g["name"]):
                self.assertTrue(g["expected"], "no expected/%s.txt" % g["name"])
                run_twin(self, g["native64"], g["expected"])


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: check_guests.py <guests.json> [unittest args]\n")
        return 2
    with open(sys.argv[1]) as f:
        GUESTS.extend(json.load(f)["guests"])
    for tool in (NM, OBJDUMP):
        if not shutil.which(tool):
            sys.stderr.write("check_guests: %s is missing\n" % tool)
            return 1
    return 0 if unittest.main(argv=[sys.argv[0]] + sys.argv[2:], exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

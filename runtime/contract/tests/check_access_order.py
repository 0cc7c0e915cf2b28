#!/usr/bin/env python3
"""The instructions that generated code's guest accesses become, read from
objdump's disassembly of the access probes (runtime/contract/tests/guest_access_test.cpp)
and of the runtime's guarded calls.

arm64: a naturally aligned load of up to 8 bytes is an acquire (LDAPR or
LDAR), a store a release (STLR); the unaligned branch of wider ones has DMB
ISHLD after the load and DMB ISH before the store; 16-byte accesses have
the barriers alone.
x86-64: plain moves, no fence, no locked instruction, as before.

usage: check_access_order.py ARCH OBJDUMP TEST_BINARY RUNTIME_LIBRARY
"""
import os
import re
import subprocess
import sys


def functions(objdump, path, names):
    """Function name -> list of instructions (mnemonic and operands) of the
    named functions' bodies, found by nm and disassembled by address."""
    nm = os.path.join(os.path.dirname(objdump), os.path.basename(objdump).replace("objdump", "nm"))
    table = subprocess.run([nm, "-C", "-S", "--defined-only", path], check=True, capture_output=True,
                           text=True).stdout
    funcs = {}
    for line in table.splitlines():
        parts = line.split(None, 3)
        if len(parts) < 4 or parts[2] not in "tTwW":
            continue
        sym = parts[3]
        name = sym.split("(")[0]
        if name not in names or name in funcs:
            continue
        start, size = int(parts[0], 16), int(parts[1], 16)
        out = subprocess.run([objdump, "-d", "--no-show-raw-insn", "--start-address=%#x" % start,
                              "--stop-address=%#x" % (start + size), path],
                             check=True, capture_output=True, text=True).stdout
        funcs[name] = [m.group(1).strip() for m in
                       (re.match(r"^\s+[0-9a-f]+:\s+(\S.*)$", l) for l in out.splitlines()) if m]
    return funcs


def body(funcs, name):
    return funcs.get(name)


ARM_LOAD = re.compile(r"^(ldapr|ldar)[bh]?\s")
ARM_STORE = re.compile(r"^stlr[bh]?\s")


def arm_expect(kind, width):
    """Checks of one function's body on arm64: (description, predicate). A
    byte is always aligned; 16 bytes have no acquire or release form."""
    checks = []
    if kind == "load":
        if width <= 64:
            checks.append(("an acquire load", lambda b: any(ARM_LOAD.match(i) for i in b)))
        if width > 8:
            checks.append(("dmb ishld after the unaligned load",
                           lambda b: any(re.match(r"^dmb\s+ishld$", i) for i in b)))
    else:
        if width <= 64:
            checks.append(("a release store", lambda b: any(ARM_STORE.match(i) for i in b)))
        if width > 8:
            checks.append(("dmb ish before the unaligned store",
                           lambda b: any(re.match(r"^dmb\s+ish$", i) for i in b)))
    return checks


X86_FORBIDDEN = re.compile(r"^(lock\b|mfence|lfence|sfence|xchg)")


def main():
    arch, objdump, test_binary, runtime = sys.argv[1:5]
    probe_names = {"talvo_probe_%s%d" % (k, w) for k in ("load", "store") for w in (8, 16, 32, 64, 128)}
    guarded_names = {"talvo::lift::Guarded%s%d" % (k, w) for k in ("Load", "Store") for w in (8, 16, 32, 64, 128)}
    probes = functions(objdump, test_binary, probe_names)
    guarded = functions(objdump, runtime, guarded_names)
    rows = []  # (functions, name, kind, width)
    for w in (8, 16, 32, 64, 128):
        rows.append((probes, "talvo_probe_load%d" % w, "load", w))
        rows.append((probes, "talvo_probe_store%d" % w, "store", w))
        rows.append((guarded, "talvo::lift::GuardedLoad%d" % w, "load", w))
        rows.append((guarded, "talvo::lift::GuardedStore%d" % w, "store", w))
    failures = 0
    for funcs, name, kind, width in rows:
        b = body(funcs, name)
        if not b:
            print("FAIL %s: not found in the disassembly" % name)
            failures += 1
            continue
        if arch == "aarch64":
            for what, ok in arm_expect(kind, width):
                if not ok(b):
                    print("FAIL %s: no %s in\n  %s" % (name, what, "\n  ".join(b)))
                    failures += 1
        else:
            bad = [i for i in b if X86_FORBIDDEN.match(i)]
            if bad:
                print("FAIL %s: a fence or locked instruction on x86-64: %s" % (name, bad))
                failures += 1
        print("%s: %d instructions" % (name, len(b)))
    if failures:
        sys.exit(1)
    print("all %d accesses have the expected forms" % len(rows))


if __name__ == "__main__":
    main()

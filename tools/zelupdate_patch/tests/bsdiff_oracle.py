"""bsdiff_oracle.py TOOL WORKDIR

Makes deltas with Debian's bsdiff between real file pairs (two builds of
binaries, two DLL builds, two versions of texts, random data with inserts and
deletions, empty old and new files), turns each into an update record and
checks that the tool rebuilds the new file byte for byte (by SHA-256 digest),
and that every cut of a real record is refused or still makes the right file.
Prints 'N passed, N failed'.
"""
import concurrent.futures
import hashlib
import os
import random
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zelrecord  # noqa: E402

BSDIFF = "/usr/bin/bsdiff"
MINGW = "/usr/lib/gcc/i686-w64-mingw32"
LICENSES = "/usr/share/common-licenses"


def digest(data):
    return hashlib.sha256(data).hexdigest()


def edited(rng, data, edits):
    """Random data edits: inserts, deletions, overwrites and moved blocks."""
    b = bytearray(data)
    for _ in range(edits):
        kind = rng.randrange(4)
        at = rng.randrange(len(b) + 1)
        size = rng.randrange(1, 4096)
        if kind == 0:
            b[at:at] = rng.randbytes(size)
        elif kind == 1:
            del b[at:at + size]
        elif kind == 2:
            for i in range(at, min(at + size, len(b))):
                if rng.random() < 0.3:
                    b[i] = (b[i] + rng.randrange(1, 256)) % 256
        else:
            src = rng.randrange(len(b) + 1)
            chunk = bytes(b[src:src + size])
            del b[src:src + size]
            at = min(at, len(b))
            b[at:at] = chunk
    return bytes(b)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    tool, work = sys.argv[1], sys.argv[2]
    if not os.path.exists(BSDIFF):
        print("bsdiff is missing: install the Debian package bsdiff")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    rng = random.Random(20261214)

    rand_old = rng.randbytes(300_000)
    # Mostly-zero data gives long zero runs in the diff block too.
    sparse_old = bytes(rng.randrange(256) if rng.random() < 0.02 else 0 for _ in range(100_000))
    lines = [("line %d: %s\n" % (i, rng.randbytes(12).hex())).encode() for i in range(3000)]
    text_old = b"".join(lines)
    text_new = b"".join(l for i, l in enumerate(lines) if i % 97 != 5) + b"appended line\n"

    pairs = [
        # (name, old bytes, new bytes)
        ("elf cmp to diff", read("/usr/bin/cmp"), read("/usr/bin/diff")),
        ("elf diff to cmp", read("/usr/bin/diff"), read("/usr/bin/cmp")),
        ("elf ls to dir", read("/usr/bin/ls"), read("/usr/bin/dir")),
        ("dll libgcc posix to win32", read(MINGW + "/12-posix/libgcc_s_dw2-1.dll"),
         read(MINGW + "/12-win32/libgcc_s_dw2-1.dll")),
        ("dll libatomic win32 to posix", read(MINGW + "/12-win32/libatomic-1.dll"),
         read(MINGW + "/12-posix/libatomic-1.dll")),
        ("text GPL-2 to GPL-3", read(LICENSES + "/GPL-2"), read(LICENSES + "/GPL-3")),
        ("text LGPL-2 to LGPL-2.1", read(LICENSES + "/LGPL-2"), read(LICENSES + "/LGPL-2.1")),
        ("text lines dropped and appended", text_old, text_new),
        ("random with edits", rand_old, edited(rng, rand_old, 40)),
        ("random with other edits", rand_old, edited(rng, rand_old, 40)),
        ("random grown to twice", rand_old, rand_old + edited(rng, rand_old, 10)),
        ("random cut to a tenth", rand_old, edited(rng, rand_old[100_000:130_000], 5)),
        ("sparse with edits", sparse_old, edited(rng, sparse_old, 20)),
        ("unrelated random", rng.randbytes(50_000), rng.randbytes(60_000)),
        ("identical", rand_old, rand_old),
        ("one byte changed", b"x", b"y"),
    ]

    passed = failed = 0

    def check(name, ok, why=""):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL %s: %s" % (name, why))

    def run_tool(record, old, new):
        return subprocess.run([tool, record, old, new], capture_output=True, text=True)

    # bsdiff refuses empty files. A delta from one zero byte applies to an
    # empty old file alike, as old bytes outside the file count as zero.
    empty_old_new = rng.randbytes(10_000)
    pairs.append(("empty old file", b"\0", empty_old_new, b""))
    pairs.append(("empty old file, text", b"\0", read(LICENSES + "/BSD"), b""))

    case_dirs = {}
    for i, (name, old, new, *tool_old) in enumerate(pairs):
        d = os.path.join(work, "case%02d" % i)
        case_dirs[name] = d
        os.makedirs(d)
        old_p, new_p = os.path.join(d, "old"), os.path.join(d, "new")
        patch_p, rec_p, out_p = os.path.join(d, "patch"), os.path.join(d, "record"), os.path.join(d, "out")
        with open(old_p, "wb") as f:
            f.write(old)
        with open(new_p, "wb") as f:
            f.write(new)
        subprocess.run([BSDIFF, old_p, new_p, patch_p], check=True)
        with open(rec_p, "wb") as f:
            f.write(zelrecord.record_from_bsdiff(read(patch_p)))
        if tool_old:
            with open(old_p, "wb") as f:
                f.write(tool_old[0])
        r = run_tool(rec_p, old_p, out_p)
        got = read(out_p) if os.path.exists(out_p) else None
        check(name, r.returncode == 0 and r.stderr == "" and got is not None and digest(got) == digest(new),
              "exit %d, stderr %r, digest %s" % (r.returncode, r.stderr,
                                                  "missing" if got is None else digest(got)[:16]))

    # Every cut of a real record either fails and writes nothing, or makes
    # exactly the new file: a stream that stops early never stands in zeros
    # for bytes the patch reads.
    d = case_dirs["elf ls to dir"]
    record, new = read(os.path.join(d, "record")), read(os.path.join(d, "new"))
    cuts = os.path.join(d, "cuts")
    os.makedirs(cuts)

    def try_cut(length):
        cut_p, out_p = os.path.join(cuts, "%d.rec" % length), os.path.join(cuts, "%d.out" % length)
        with open(cut_p, "wb") as f:
            f.write(record[:length])
        r = run_tool(cut_p, os.path.join(d, "old"), out_p)
        got = read(out_p) if os.path.exists(out_p) else None
        os.remove(cut_p)
        if got is not None:
            os.remove(out_p)
        if r.returncode == 1 and r.stderr.startswith("zelupdate_patch: ") and got is None:
            return "refused"
        if r.returncode == 0 and got == new:
            return "right"
        return "%d bytes: exit %d %r, %s" % (length, r.returncode, r.stderr,
                                              "nothing written" if got is None else "%d bytes written" % len(got))

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        results = list(pool.map(try_cut, range(len(record))))
    refused, made = results.count("refused"), results.count("right")
    wrong = [w for w in results if w not in ("refused", "right")]
    check("every cut of a %d-byte record" % len(record), not wrong and refused + made == len(record),
          "%d refused, %d right, %d wrong (first: %s)" % (refused, made, len(wrong), wrong[:3]))

    # Patching in place: the old file is also the new file.
    old, new = read(MINGW + "/12-win32/libatomic-1.dll"), read(MINGW + "/12-posix/libatomic-1.dll")
    d = os.path.join(work, "inplace")
    os.makedirs(d)
    target, patch_p, rec_p = os.path.join(d, "libatomic-1.dll"), os.path.join(d, "patch"), os.path.join(d, "record")
    with open(target, "wb") as f:
        f.write(old)
    with open(os.path.join(d, "new"), "wb") as f:
        f.write(new)
    subprocess.run([BSDIFF, target, os.path.join(d, "new"), patch_p], check=True)
    with open(rec_p, "wb") as f:
        f.write(zelrecord.record_from_bsdiff(read(patch_p)))
    r = run_tool(rec_p, target, target)
    check("in place", r.returncode == 0 and digest(read(target)) == digest(new) and
          sorted(os.listdir(d)) == ["libatomic-1.dll", "new", "patch", "record"],
          "exit %d %r, files %s" % (r.returncode, r.stderr, sorted(os.listdir(d))))

    # A delta record whose old file is missing fails and leaves nothing behind.
    r = run_tool(rec_p, os.path.join(d, "absent"), os.path.join(d, "out"))
    check("missing old file", r.returncode == 1 and
          r.stderr == "zelupdate_patch: delta record needs the old file: %s: No such file or directory\n" %
          os.path.join(d, "absent") and
          not os.path.exists(os.path.join(d, "out")), "exit %d %r" % (r.returncode, r.stderr))

    # A whole-file record of a real binary, with no old file.
    whole = os.path.join(d, "whole")
    with open(whole, "wb") as f:
        f.write(zelrecord.whole_file_record(read("/usr/bin/cmp")))
    r = run_tool(whole, "-", os.path.join(d, "cmp"))
    check("whole file", r.returncode == 0 and digest(read(os.path.join(d, "cmp"))) == digest(read("/usr/bin/cmp")),
          "exit %d %r" % (r.returncode, r.stderr))

    # Empty new files, which bsdiff cannot describe: a delta with no triples
    # and a bare whole-file header, each replacing a file that had contents.
    empty_delta = os.path.join(d, "empty_delta")
    with open(empty_delta, "wb") as f:
        f.write(zelrecord.delta_record(b"BSDIFF40" + bytes(24), 0))
    empty_whole = os.path.join(d, "empty_whole")
    with open(empty_whole, "wb") as f:
        f.write(zelrecord.whole_file_record(b""))
    for name, rec, old_arg in (("empty new file by delta", empty_delta, target),
                               ("empty new file by whole-file record", empty_whole, "-")):
        out = os.path.join(d, "emptied")
        with open(out, "wb") as f:
            f.write(b"to be replaced")
        r = run_tool(rec, old_arg, out)
        check(name, r.returncode == 0 and read(out) == b"", "exit %d %r" % (r.returncode, r.stderr))

    print("%d passed, %d failed" % (passed, failed))
    if failed == 0:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

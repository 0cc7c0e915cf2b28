#!/usr/bin/env python3
"""The sample game set up end to end by the sample build of Orindel, with
its kit in the Resources folder beside it: install from the project's own
installer inputs, a real build (talvo_lift, clang++), and play, whose
output and exit status must be those the sample program is known to give.

usage: end_to_end_test.py <sample Orindel> <inputs folder> <expected output of k32app>
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from step_procs import BOUND, alive, poll, process_tree  # noqa: E402

orindel, inputs, expected_file = sys.argv[1:4]
ambt = os.path.join(inputs, "Sample Amber Tide")
vspr = os.path.join(inputs, "Sample Veiled Spire")
patch = os.path.join(inputs, "K32Sample_Patch.zip")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAILED:", what)


tmp = tempfile.mkdtemp(prefix="orindel-sample-")
try:
    data = os.path.join(tmp, "data")
    env = {k: v for k, v in os.environ.items() if k != "ORINDEL_KIT"}
    env.update(ORINDEL_DATA=data, XDG_DATA_HOME=os.path.join(tmp, "xdg"))

    def setup(*args, prefix=()):
        p = subprocess.run([*prefix, orindel, "--setup", *args], capture_output=True, env=env, timeout=900)
        out = p.stdout.decode()
        print("$ Orindel --setup", " ".join(args), "->", p.returncode)
        print(out, p.stderr.decode(), sep="", end="")
        return p.returncode, out.splitlines()

    check(setup("status") == (0, ["needs-install"]), "a fresh data folder needs an install")
    # The table of known inputs holds the real sizes and digests of the
    # project's inputs, and refuses a changed copy.
    check(setup("verify", "ambt", ambt) == (0, ["ok Talvo sample: k32app 1.0"]), "the base game's folder verifies")
    check(setup("verify", "patch", patch) == (0, ["ok Talvo sample: arguments patch"]), "the patch verifies")
    changed = os.path.join(tmp, "changed.zip")
    with open(patch, "rb") as f:
        body = bytearray(f.read())
    body[-1] ^= 1
    with open(changed, "wb") as f:
        f.write(body)
    check(setup("verify", "patch", changed) ==
          (1, ["no: not Talvo sample: arguments patch: Orindel is verified with that version only"]),
          "a changed patch is refused")

    rc, out = setup("install", ambt, vspr, patch)
    check(rc == 0, "install exits 0")
    check(out == ["install Ambt: k32app.exe", "install Vspr: k32dll.dll", "patch 1.26a: arguments.txt",
                  "installed: " + os.path.join(data, "game")], "install output")
    check(setup("status") == (0, ["needs-build"]), "installed, not built")

    # A build folder its user may not write in: the build script stops at
    # its first step that writes, with the system's reason.
    os.makedirs(os.path.join(data, "build"))
    os.chmod(os.path.join(data, "build"), 0o555)
    rc, out = setup("build", prefix=BOUND)
    os.chmod(os.path.join(data, "build"), 0o755)
    check((rc, out[-1]) == (1, "no: cannot write in %s: Permission denied" % data), "an unwritable build folder")
    check("lifting the game code" not in out and not [l for l in out if "cat:" in l], "the build stops before it lifts")

    rc, out = setup("build")
    check(rc == 0, "build exits 0")
    module = os.path.join(data, "build/current/thvl.dylib")
    check(out[-2:] == ["progress 100% done: Ready", "built: " + module], "build ends verified")
    m = [re.fullmatch(r"compiling (\d+) files", l) for l in out]
    total = [int(x.group(1)) for x in m if x]
    check(total == [4], "one compile line announcing the four files")
    compile_lines = [l for l in out if l.startswith("progress ") and " compile: Compiling the game: " in l]
    check(len(compile_lines) == 5 and compile_lines[-1].endswith(": 4 of 4 files"), "a progress line per file")
    check(not any(l.startswith(("compiled ", "prepared ")) for l in out), "per-file lines are not echoed")
    percents = [int(re.match(r"progress (\d+)%", l).group(1)) for l in out if l.startswith("progress ")]
    check(percents == sorted(percents) and percents[-1] == 100, "progress never goes back")
    logs = [f for f in os.listdir(os.path.join(data, "logs")) if f.startswith("build-")]
    check(len(logs) == 1 and re.search(r"; lift \d+s,", open(os.path.join(data, "logs", logs[0])).read()),
          "the build log states the lift time")
    check(setup("status") == (0, ["ready"]), "ready after the build")

    # A build cancelled by SIGINT while it compiles: "cancelled", the module
    # built before stays, and nothing of the build is left, running or not.
    p = subprocess.Popen([orindel, "--setup", "build"], stdout=subprocess.PIPE, env=env)
    cancelled = []
    for line in p.stdout:
        cancelled.append(line.decode().rstrip("\n"))
        if cancelled[-1] == "compiling 4 files":
            p.send_signal(signal.SIGINT)
    p.stdout.close()
    check(p.wait(timeout=120) == 1 and cancelled[-1] == "no: cancelled", "a cancelled build reads cancelled")
    check(setup("status") == (0, ["ready"]), "the earlier module stays after a cancel")
    check(not [d for d in os.listdir(os.path.join(data, "build")) if d.startswith("work-")], "no work folder left")
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if data.encode() in f.read():
                    left.append(pid)
        except OSError:
            pass
    check(not left, "no process of the build is left")

    def start_build():
        p = subprocess.Popen([orindel, "--setup", "build"], stdout=subprocess.PIPE, env=env)
        return p, (line.decode().rstrip("\n") for line in p.stdout)

    # kill -9 of Orindel while it compiles: the build script and the
    # compilers under it end with it, and nothing of that build lands.
    def build_logs():
        return sorted(f for f in os.listdir(os.path.join(data, "logs")) if f.startswith("build-"))

    logs_before, module_before = build_logs(), os.stat(module).st_mtime_ns
    p, lines = start_build()
    next(l for l in lines if l == "compiling 4 files")
    step = poll(lambda: (lambda t: t if any(n.startswith("clang") for _, _, n in t) else None)(process_tree(p.pid)))
    check(step, "the build compiles")
    p.kill()
    p.wait()
    p.stdout.close()
    poll(lambda: not alive(step))
    check(not alive(step), "nothing of a killed Orindel's build runs on")
    check(build_logs() == logs_before and os.stat(module).st_mtime_ns == module_before,
          "a killed Orindel's build installs nothing")

    # Two builds at once: the second is refused while the first runs alone,
    # and the first installs its module in its place.
    p, lines = start_build()
    next(l for l in lines if l == "lifting the game code")
    check(setup("build") == (1, ["no: another build is running in %s: wait until it ends" % data]),
          "a second build is refused")
    first = list(lines)
    check(p.wait(timeout=900) == 0 and first[-1] == "built: " + module, "the first build ends")
    check(sorted(os.listdir(os.path.join(data, "build/current"))) == ["stamp.txt", "thvl.dylib"],
          "the module lands in build/current")
    check(setup("status") == (0, ["ready"]), "ready after the builds")

    with open(expected_file) as f:
        expected = f.read().splitlines()[1:]
    p = subprocess.run([orindel, "--setup", "play"], capture_output=True, env=env, timeout=300)
    got = p.stdout.decode().splitlines() + ["exit=%d" % p.returncode]
    print("$ Orindel --setup play ->", p.returncode)
    print(p.stdout.decode(), p.stderr.decode(), sep="", end="")
    check(got == expected, "the game's output and exit status")

    # The game changed after the build (one byte of the executable's header):
    # play fails with the launcher's line that names the file and says to
    # rebuild, instead of running the old code against the new program.
    exe = os.path.join(data, "game", "k32app.exe")
    os.chmod(exe, 0o644)
    with open(exe, "r+b") as f:
        f.seek(0x3C)
        stamp = int.from_bytes(f.read(4), "little") + 8
        f.seek(stamp)
        byte = f.read(1)[0]
        f.seek(stamp)
        f.write(bytes([byte ^ 1]))
    p = subprocess.run([orindel, "--setup", "play"], capture_output=True, env=env, timeout=300)
    err = p.stderr.decode()
    print("$ Orindel --setup play (changed game) ->", p.returncode)
    print(p.stdout.decode(), err, sep="", end="")
    check(p.returncode == 2 and re.fullmatch(
        r"talvo_launch: .*/k32app\.exe: not the executable the game module was lifted from \([^)]*\): "
        r"rebuild the game module\n", err), "play of a changed game says to rebuild the module")
finally:
    shutil.rmtree(tmp, ignore_errors=True)

sys.exit(1 if failures else 0)

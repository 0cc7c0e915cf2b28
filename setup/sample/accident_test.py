#!/usr/bin/env python3
"""The sample game's install and build through the sample build of Orindel
when something goes wrong outside it, each on the real command line with a
copy of the sample kit whose compiler and install script are wrapped, so
that the accident comes at a known point:

- a power cut (every process of Orindel's session killed with -9) during the
  install and during the build: status says that the step was interrupted,
  and when, and its setup log ends with that as its "stopped:" line; the
  wrapped tool keeps starting short-lived children meanwhile, none of which
  may outlive the cut;
- the disk of the data folder (a tmpfs of its own) filling up while the
  game compiles: the reason, with the data folder, is what Orindel says,
  though nothing more can be written there, not even the logs;
- the kit folder renamed while the game links: what could not be read is
  named, and the next build says that the kit's build script is missing.

Needs root, for the tmpfs; skipped (77) without it.

usage: accident_test.py <sample Orindel> <inputs folder>
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from step_procs import alive, kill_session, mentioning, poll, session_procs  # noqa: E402

orindel, inputs = sys.argv[1:3]
sample_kit = os.path.join(os.path.dirname(orindel), "Resources", "kit")
ambt = os.path.join(inputs, "Sample Amber Tide")
vspr = os.path.join(inputs, "Sample Veiled Spire")
patch = os.path.join(inputs, "K32Sample_Patch.zip")
failures = []


def check(cond, what):
    print("ok  " if cond else "FAIL", what, flush=True)
    if not cond:
        failures.append(what)


tmp = tempfile.mkdtemp(prefix="orindel-accidents-")
disk = os.path.join(tmp, "disk")
os.makedirs(disk)
mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", disk]).returncode == 0
try:
    if not mounted:
        # A user namespace would give the mount, but there root's folders,
        # / among them, are another user's, whose data folder Orindel refuses.
        print("skipped: a tmpfs of the test's own cannot be mounted: it needs root", flush=True)
        sys.exit(77)
    data = os.path.join(disk, "data")
    kit = os.path.join(tmp, "kit")
    shutil.copytree(sample_kit, kit)
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORINDEL_")}
    env.update(ORINDEL_DATA=data, ORINDEL_KIT=kit, XDG_DATA_HOME=os.path.join(tmp, "xdg"))

    # The wrapped tools: what they do is said by the file "mode".
    mode, started, go = (os.path.join(tmp, n) for n in ("mode", "started", "go"))
    # What the children of a waiting tool read: nothing comes, they end.
    quiet = os.path.join(tmp, "quiet")
    os.mkfifo(quiet)

    def set_mode(m):
        with open(mode, "w") as f:
            f.write(m)
        for f in (started, go):
            if os.path.exists(f):
                os.remove(f)

    tools_env = os.path.join(kit, "tools.env")
    real_cxx = subprocess.run(["bash", "-c", '. "$1"; echo "$TALVO_CXX"', "-", tools_env],
                              capture_output=True, text=True).stdout.strip()
    cxx = os.path.join(tmp, "cxx")
    filler = os.path.join(disk, "filler")
    with open(cxx, "w") as f:
        f.write(f"""#!/bin/bash
case $(cat {mode}) in
  # Waits, as a compiler that takes long, starting short-lived children
  # without pause meanwhile (four loops of them): a power cut that stops
  # only the processes it saw first misses the newest.
  block)
    touch {started}
    exec 9<>{quiet}
    for loop in 1 2 3 4; do (while [ ! -e {go} ]; do (read -t 0.5 -u 9) & done) & done
    while [ ! -e {go} ]; do sleep 0.05; done ;;
  # Something else fills the disk as the game compiles.
  fill) ( flock 9; [ -e {filler} ] || cat /dev/zero >{filler} 2>/dev/null ) 9>{tmp}/fill.lock ;;
  # The kit folder is renamed as the game links.
  move) case " $* " in *" -shared "*) mv {kit} {kit}-moved ;; esac ;;
esac
exec {real_cxx} "$@"
""")
    os.chmod(cxx, 0o755)
    with open(tools_env, "a") as f:
        f.write(f"TALVO_CXX={cxx}\n")
    script = os.path.join(kit, "scripts", "native_install.py")
    os.rename(script, os.path.join(kit, "scripts", "real_install.py"))
    with open(script, "w") as f:
        f.write(f"""import os, runpy, sys, time
if open({mode!r}).read() == "block":
    # Waits, starting short-lived children without pause (as the compiler).
    open({started!r}, "w").close()
    while not os.path.exists({go!r}):
        if os.fork() == 0:
            time.sleep(0.5)
            os._exit(0)
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            pass
sys.argv[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "real_install.py")
runpy.run_path(sys.argv[0], run_name="__main__")
""")

    def setup(*args):
        p = subprocess.run([orindel, "--setup", *args], capture_output=True, env=env, timeout=900)
        out = p.stdout.decode()
        print("$ Orindel --setup", " ".join(args), "->", p.returncode)
        print(out, p.stderr.decode(), sep="", end="", flush=True)
        return p.returncode, out.splitlines()

    def power_cut(*args):
        """Runs Orindel in a session of its own until its step's wrapped
        tool waits, then kills every process of the session at once, as a
        power cut does (a compile started meanwhile too): all are stopped
        first, so that none of them sees another end."""
        set_mode("block")
        p = subprocess.Popen([orindel, "--setup", *args], stdout=subprocess.DEVNULL, env=env,
                             start_new_session=True)
        check(poll(lambda: os.path.exists(started), 600), f"{args[0]} reaches its wrapped tool")
        procs = kill_session(p.pid)
        killed = {pid for pid, _, _ in procs}
        escaped = [q for q in session_procs(p.pid) if q[0] not in killed]
        check(not escaped, f"the power cut stops every process of the step, those started meanwhile too ({escaped})")
        if escaped:
            kill_session(p.pid)
        p.wait()
        check(poll(lambda: not alive(procs)), "nothing of the killed step runs on")
        check(poll(lambda: not mentioning(tmp)), "nothing that names the test's folder runs on after the power cut")

    def interrupted(step):
        """What status and the killed step's setup log must say: the
        step's last sign of life, its log written last (or its lock
        taken, when later)."""
        folder = os.path.join(data, "logs")
        logs = sorted((os.path.join(folder, n) for n in (os.listdir(folder) if os.path.isdir(folder) else [])
                       if n.startswith("setup-")), key=os.path.getmtime)
        check(logs, f"the {step} has a setup log")
        lock = os.path.join(data, ".orindel-step.lock")
        check(os.path.exists(lock), "the killed step's lock file is left")
        at = max([int(os.stat(f).st_mtime) for f in logs[-1:] + [lock] if os.path.exists(f)], default=0)
        return (logs or [None])[-1], f"the {step} was interrupted on " + time.strftime("%Y-%m-%d at %H:%M:%S",
                                                                                        time.localtime(at))

    def last_line(path):
        if path is None:
            return None
        with open(path) as f:
            return (f.read().splitlines() or [None])[-1]

    # ---- a power cut during the install, then during the build.
    for step, before, after, args in (("install", "needs-install", "needs-build", ("install", ambt, vspr, patch)),
                                      ("build", "needs-build", None, ("build",))):
        power_cut(*args)
        log, sentence = interrupted(step)
        check(setup("status") == (0, [before, sentence]), f"status after a power cut during the {step}")
        check(last_line(log) == "stopped: " + sentence, f"the killed {step}'s log says it was interrupted")
        check(setup("status") == (0, [before, sentence]), "status says it again, with the same time")
        if after:
            set_mode("")
            check(setup(*args)[0] == 0, f"the {step} runs again")
            check(setup("status") == (0, [after]), f"the {step} run again leaves no note of the power cut")

    # ---- the disk fills up while the game compiles.
    set_mode("fill")
    rc, out = setup("build")
    check((rc, out[-1]) == (1, f"no: not enough free disk space (last output: no space left in {data}: "
                                "the disk is full)"), "a full disk says so, with the data folder")
    check("compiling 4 files" in out, "the disk filled as the game compiled")
    os.remove(filler)
    check(setup("status") == (0, ["needs-build"]), "a build that stopped by itself was not interrupted")

    # ---- the kit folder renamed as the game links, then Try again.
    set_mode("move")
    rc, out = setup("build")
    check((rc, out[-1]) == (1, f"no: cannot read the kit's file {kit}/stamp.txt: No such file or directory"),
          "a kit renamed during the build is named as what could not be read")
    check(setup("build") == (1, [f"no: the kit's build script is missing: {kit}/scripts/build_module.sh"]),
          "without the kit the build says its script is missing")
    os.rename(kit + "-moved", kit)
    check(setup("status") == (0, ["needs-build"]), "the kit back, the game needs its build")
finally:
    # Nothing of the test may outlive it (a wrapped compiler would wait for
    # its "go" for ever).
    left = mentioning(tmp)
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    check(not left, "nothing that names the test's folder runs at its end" +
          "".join(f"\n  {pid}: {cmd}" for pid, cmd in left))
    if mounted and subprocess.run(["umount", disk]).returncode != 0:
        subprocess.run(["umount", "--lazy", disk])
    shutil.rmtree(tmp, ignore_errors=True)

sys.exit(1 if failures else 0)

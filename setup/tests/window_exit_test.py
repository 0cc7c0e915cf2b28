#!/usr/bin/env python3
"""The Orindel window ended (SIGTERM) while the platform's chooser (zenity)
is open, and its X server gone while it ends: Orindel must end without a
crash. A preloaded library holds the process after its exit handlers ran
until the X server is gone and the chooser with it, so that the chooser's
answer comes during the end. The chooser runs under a wrapper, which
Orindel ends as its chooser; the real one lives on until the display goes.

And the window ended while its machine check still runs a probe (a
stand-in tool that waits, with a child of its own): the probe and its child
end with the window, before the exit handlers run (held there as above),
and Orindel ends with its normal status and no crash. A probe left running
would let the check go on into the next one as the process's objects are
destroyed.

A sanitized build's report is looked for on Orindel's standard error and
in the files the sanitizers' log_path names (the test command sends them
to a log folder).

usage: window_exit_test.py <Orindel> <test kits folder> <hold_exit library>
"""
import glob
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../sample"))
from window_driver import Window, check, failures, sample_session, wait_for, with_zenity, xdo  # noqa: E402

orindel, kits, hold = sys.argv[1:4]


def logged_reports(pid):
    """What the sanitizers wrote of the process pid to the files
    <log_path>.<pid> that ASAN_OPTIONS and UBSAN_OPTIONS name."""
    said = []
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        for option in os.environ.get(var, "").split(":"):
            if option.startswith("log_path="):
                for name in glob.glob(glob.escape(option[len("log_path="):]) + ".%d" % pid):
                    with open(name, errors="replace") as f:
                        said.append(f.read())
    return [t for t in said if "Sanitizer" in t or "runtime error: " in t]


def held_window(env, marker, go):
    """The window, its process held after its exit handlers (marker made)
    until go exists."""
    return Window(orindel, env, ["env", "LD_PRELOAD=" + hold, "HOLD_EXIT_MARKER=" + marker, "HOLD_EXIT_GO=" + go])


def let_end(w, go, what):
    """Lets the held process end: it ends with status 0 and no sanitizer
    report."""
    open(go, "w").close()
    out, err = w.proc.communicate(timeout=120)
    check(f"{what} (status {w.proc.returncode})", w.proc.returncode == 0)
    logged = logged_reports(w.proc.pid)
    check("no sanitizer report", "Sanitizer" not in err and not logged)
    for report in logged:
        print(report, end="")
    if err.strip():
        print(err, end="")


def let_go(w, go):
    """Whatever happened, Orindel is let go and does not outlive the test."""
    open(go, "w").close()
    if w.proc.poll() is None:
        w.proc.kill()
        w.proc.wait()


with sample_session(os.path.join(kits, "ok"), "orindel-window-exit-", with_server=True) as (tmp, env, xvfb):
    env = with_zenity(tmp, env)
    wrappers = os.path.join(tmp, "bin")
    os.makedirs(wrappers)
    with open(os.path.join(wrappers, "zenity"), "w") as f:
        f.write(f'#!/bin/sh\n"{shutil.which("zenity")}" "$@" &\necho $! >"{tmp}/zenity.pid"\nwait\n')
    os.chmod(os.path.join(wrappers, "zenity"), 0o755)
    marker, go = os.path.join(tmp, "exiting"), os.path.join(tmp, "go")
    env["PATH"] = wrappers + os.pathsep + env.get("PATH", "")

    def choosers():
        return xdo(env, "search", "--onlyvisible", "--classname", "^zenity$").split()

    w = held_window(env, marker, go)
    try:
        check("the machine check passes", w.wait(lambda s: s["prereqs_ok"], 60))
        w.click("Continue")
        check("the files page shows", w.wait(lambda s: s["page"] == "files", 30))
        w.click("choose-ambt")
        check("the chooser opens", wait_for(lambda: choosers(), 120))
        w.proc.send_signal(signal.SIGTERM)
        check("Orindel ends its window", wait_for(lambda: os.path.exists(marker), 60))
        xvfb.kill()
        xvfb.wait()
        # The real chooser ends with its display; its answer comes meanwhile.
        with open(os.path.join(tmp, "zenity.pid")) as f:
            chooser = int(f.read())
        check("the chooser ends with the display", wait_for(lambda: not os.path.exists(f"/proc/{chooser}"), 30))
        let_end(w, go, "Orindel ends without a crash")
    finally:
        let_go(w, go)


def alive(pid):
    """Whether pid runs: neither a zombie (left to a parent that does not
    reap it) nor on its way out (PF_EXITING, 0x4, set before its
    descriptors close)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[0] not in ("Z", "X") and not int(fields[6]) & 0x4


with sample_session(os.path.join(kits, "ok"), "orindel-window-exit-check-") as (tmp, env):
    tools = os.path.join(tmp, "tools")
    os.makedirs(tools)
    pids = os.path.join(tmp, "probe.pids")
    # The first probe waits (a child of its own sleeps) until it is ended.
    with open(os.path.join(tools, "xcode-select"), "w") as f:
        f.write(f'#!/bin/sh\nsleep 3600 &\necho $$ $! >"{pids}.part"\nmv "{pids}.part" "{pids}"\nwait\nexit 0\n')
    with open(os.path.join(tools, "xcrun"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    for tool in ("xcode-select", "xcrun"):
        os.chmod(os.path.join(tools, tool), 0o755)
    env["ORINDEL_TEST_MACHINE"] = "14.5.0:" + tools
    marker, go = os.path.join(tmp, "exiting"), os.path.join(tmp, "go")
    w = held_window(env, marker, go)
    probe = []
    try:
        check("the machine check runs its probe", wait_for(lambda: os.path.exists(pids), 60))
        with open(pids) as f:
            probe = [int(p) for p in f.read().split()]
        check("the check has not ended", w.state()["prereqs"] == [])
        w.proc.send_signal(signal.SIGTERM)
        check("Orindel ends its window", wait_for(lambda: os.path.exists(marker), 60))
        check("the probe and its child ended with the window", not any(alive(p) for p in probe))
        # The probe's child is ended here where Orindel left it: the probe
        # then succeeds, as a slow one would in the end, and the check goes
        # on to the next probe during the exit. A moment is given for it.
        if alive(probe[1]):
            os.kill(probe[1], signal.SIGKILL)
            time.sleep(1)
        let_end(w, go, "Orindel ends with its normal status")
    finally:
        let_go(w, go)
        for p in probe:
            if alive(p):
                os.kill(p, signal.SIGKILL)

sys.exit(1 if failures else 0)

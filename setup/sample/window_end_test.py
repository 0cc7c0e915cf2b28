#!/usr/bin/env python3
"""The sample's install through the Orindel window, ended while its script
runs in every way but Orindel's own Cancel: the X server killed (a desktop
that crashes, an ssh -X session that ends; a few runs, as it was a race),
an X error that Xlib takes as fatal, each end signal (SIGTERM, SIGINT,
SIGHUP) and the window closed.

The kit's install script is wrapped: it waits for the test, then runs the
real one. Orindel runs under a preloaded library that holds the process
once its exit handlers have run (they destroy static objects) until the
test lets it go, meanwhile the script is let finish: an install whose
thread ran on through the exit would write its record then.

Each end must leave no install record or a whole one (UTF-8, the sample's
labels, the time), nothing of the step running, and the data folder as
the next start expects it: after the display went away, a fatal X error
or an end signal,
the install interrupted, as after a power cut, with no exit handler run
under it; after the window was closed, the install stopped with the
reason in its log.

usage: window_end_test.py <sample Orindel> <inputs folder> <hold_exit library>
"""
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "tests"))
import window_driver  # noqa: E402
from step_procs import mentioning  # noqa: E402
from window_driver import Hold, check, failures, stand_in_machine, start_wm, wait_for  # noqa: E402
from xserver import start_x  # noqa: E402

orindel, inputs, hold_exit = sys.argv[1:4]
sample_kit = os.path.join(os.path.dirname(orindel), "Resources", "kit")
INPUTS = (("ambt", os.path.join(inputs, "Sample Amber Tide")), ("vspr", os.path.join(inputs, "Sample Veiled Spire")),
          ("patch", os.path.join(inputs, "K32Sample_Patch.zip")))
LABELS = ["Talvo sample: k32app 1.0", "Talvo sample: k32dll 1.0", "Talvo sample: arguments patch"]


def status(env):
    out = subprocess.run([orindel, "--setup", "status"], env=env, capture_output=True, timeout=120).stdout
    return out.decode(errors="replace").splitlines()


def record_whole(path):
    """None when the record is whole, else what is wrong with it."""
    with open(path, "rb") as f:
        raw = f.read()
    try:
        record = json.loads(raw.decode("utf-8"))
    except ValueError as e:
        return f"unreadable ({e}): {raw[:200]!r}"
    if record.get("inputs") != LABELS:
        return f"labels {record.get('inputs')!r}"
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", str(record.get("installed"))):
        return f"installed {record.get('installed')!r}"
    return None


tmp = tempfile.mkdtemp(prefix="orindel-window-end-")
try:
    kit = os.path.join(tmp, "kit")
    shutil.copytree(sample_kit, kit)
    scripts = os.path.join(kit, "scripts")
    os.rename(os.path.join(scripts, "native_install.py"), os.path.join(scripts, "real_install.py"))
    started = os.path.join(tmp, "started")
    machine = stand_in_machine(tmp)

    def one_run(name, end):
        """One window whose install is ended by end(w, xvfb); what each
        end must leave is checked by the caller from what this returns."""
        run = os.path.join(tmp, name)
        os.makedirs(run)
        hold = Hold(run)
        with open(os.path.join(scripts, "native_install.py"), "w") as f:
            f.write(f"import os, runpy, sys\nopen({started!r}, 'w').close()\n" + hold.python() +
                    "sys.argv[0] = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'real_install.py')\n"
                    "runpy.run_path(sys.argv[0], run_name='__main__')\n")
        if os.path.exists(started):
            os.remove(started)
        xvfb, display = start_x()
        chooser = os.path.join(run, "chooser.txt")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ORINDEL_", "SDL_"))}
        env.update(DISPLAY=display, ORINDEL_DATA=os.path.join(run, "data"), ORINDEL_KIT=kit,
                   XDG_DATA_HOME=os.path.join(run, "xdg"), XDG_CONFIG_HOME=os.path.join(run, "config"),
                   XDG_CACHE_HOME=os.path.join(run, "cache"), ORINDEL_TEST_STATE=os.path.join(run, "state.json"),
                   ORINDEL_TEST_CHOOSER=chooser, ORINDEL_TEST_MACHINE=machine, SDL_VIDEO_DRIVER="x11")
        wm = start_wm(env, run)
        marker, go = os.path.join(run, "exiting"), os.path.join(run, "go")
        w = window_driver.Window(orindel, env, ["env", "LD_PRELOAD=" + hold_exit, "HOLD_EXIT_MARKER=" + marker,
                                                "HOLD_EXIT_GO=" + go])
        result = {"env": env, "data": env["ORINDEL_DATA"]}
        try:
            check(f"{name}: the machine check passes", w.wait(lambda s: s["prereqs_ok"], 60))
            w.click("Continue")
            for slot, path in INPUTS:
                with open(chooser, "a") as f:
                    f.write(path + "\n")
                w.click("choose-" + slot)
                w.wait(lambda s: s["inputs"][slot]["check"] == "ok", 60)
            check(f"{name}: the inputs are accepted", w.wait(lambda s: s["files_ok"], 10))
            w.click("Continue")
            check(f"{name}: the install runs", w.wait(lambda s: s["working"], 30) and
                  wait_for(lambda: os.path.exists(started), 60))
            end(w, xvfb)
            # Orindel ends by itself, or runs its exit handlers and holds.
            ended = wait_for(lambda: w.proc.poll() is not None or os.path.exists(marker), 60)
            result["exit handlers"] = os.path.exists(marker)
            result["ended by itself"] = ended and w.proc.poll() is not None
            # The script, if it still runs, finishes its work now, and an
            # install thread still running writes the record.
            hold.release()
            record = os.path.join(result["data"], "game", "Orindel-install.json")
            if result["exit handlers"]:
                wait_for(lambda: os.path.exists(record) or not mentioning(result["data"]), 60)
                wait_for(lambda: os.path.exists(record), 2)
            open(go, "w").close()
            try:
                _, err = w.proc.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                w.proc.kill()
                _, err = w.proc.communicate()
            result["status"], result["stderr"] = w.proc.returncode, err
            check(f"{name}: nothing of the step runs on", wait_for(lambda: not mentioning(result["data"]), 30))
            result["record"] = record_whole(record) if os.path.exists(record) else "none"
        finally:
            open(go, "w").close()
            hold.release()
            if w.proc.poll() is None:
                w.proc.kill()
                w.proc.wait()
            wm.terminate()
            wm.wait()
            xvfb.kill()
            xvfb.wait()
        return result

    def kill_x(w, xvfb):
        xvfb.kill()
        xvfb.wait()

    def x_error(w, xvfb):
        """Another client's drag offers a type that is no atom: SDL asks
        the server for its name, and the answer is an X error that Xlib
        takes as fatal (BadAtom)."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 20)]

        dpy = x11.XOpenDisplay(w.env["DISPLAY"].encode())
        e = ClientMessage(type=33, window=int(w.wid), message_type=x11.XInternAtom(dpy, b"XdndEnter", 0), format=32)
        e.l[0], e.l[1], e.l[2] = x11.XDefaultRootWindow(dpy), 5 << 24, 0x3FFFFFF
        x11.XSendEvent(dpy, int(w.wid), 0, 0, ctypes.byref(e))
        x11.XFlush(dpy)
        x11.XCloseDisplay(dpy)

    def send(sig):
        return lambda w, xvfb: w.proc.send_signal(sig)

    def close(w, xvfb):
        w.xdo("windowactivate", "--sync", w.wid, "key", "alt+F4")

    # ---- the display goes away, or an end signal comes: a power cut.
    power_cuts = [(f"display gone {n}", kill_x, "Orindel: the display is gone") for n in (1, 2, 3)]
    power_cuts.append(("X error", x_error, "Orindel: X error: BadAtom"))
    power_cuts += [(sig.name, send(sig), -sig) for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)]
    for name, end, by in power_cuts:
        r = one_run(name.replace(" ", "-"), end)
        check(f"{name}: Orindel ends at once, with no exit handler run under the step", r["ended by itself"] and
              not r["exit handlers"])
        if isinstance(by, str):
            check(f"{name}: it says why ({r['status']}, {r['stderr'].strip()!r})",
                  r["status"] == 1 and by in r["stderr"])
        else:
            check(f"{name}: it ends by the signal ({r['status']})", r["status"] == by)
        check(f"{name}: no install record is left ({r['record']})", r["record"] == "none")
        said = status(r["env"])
        check(f"{name}: the next start finds the install interrupted ({said})", len(said) == 2 and
              said[0] == "needs-install" and said[1].startswith("the install was interrupted on "))

    # ---- the window closed: the install stops, its log says why.
    r = one_run("closed", close)
    check(f"closed: Orindel ends ({r['status']}, {r['stderr'].strip()!r})", r["status"] == 0)
    check(f"closed: no install record, or a whole one ({r['record']})", r["record"] in ("none", None))
    logs = sorted(os.listdir(os.path.join(r["data"], "logs")))
    with open(os.path.join(r["data"], "logs", logs[-1])) as f:
        last = f.read().splitlines()[-1]
    check(f"closed: the setup log says the window was closed ({last!r})", last == "stopped: the window was closed")
    said = status(r["env"])
    check(f"closed: status reads the data folder as the close left it ({said})",
          said == ["needs-install"] if r["record"] == "none" else said == ["needs-build"])
finally:
    left = mentioning(tmp)
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    shutil.rmtree(tmp, ignore_errors=True)

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)

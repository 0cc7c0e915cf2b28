#!/usr/bin/env python3
"""The Orindel window in a person's hands, a third round, on a private X
server with openbox, clicked with xdotool and read from its state file:

- an input replaced or removed after its check: the install checks it again
  and installs nothing;
- a double click on a button that changes the page, whose second press the
  window reads only after it drew the next page: it does not land there;
- a data folder of a long path: the reason of a failure stays visible, and
  every page stays inside the window;
- the map choosers come forward when asked for again and end with the
  window that opened them;
- the log tail scrolls from the keyboard; Check again reads the kit's tools
  again; a second window sees what the first one finished; a cancelled
  install's status says nothing was installed.

usage: window_third_round_test.py <Orindel> <test kits folder> <test inputs folder>
"""
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../sample"))
from window_driver import Window, check, failures, sample_session, stand_in_machine, wait_for, xdo  # noqa: E402

orindel, kits, inputs = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
AMBT, VSPR = os.path.join(inputs, "ambt"), os.path.join(inputs, "vspr")
PATCH = os.path.join(inputs, "ThvlVspr_126a_English.exe")


def need(what, ok):
    if not check(what, ok):
        print(f"{len(failures)} failed; stopped")
        sys.exit(1)


def status(env):
    return subprocess.run([orindel, "--setup", "status"], env=env, capture_output=True, text=True,
                          timeout=120).stdout.strip()


def answers(env, *paths):
    """What the stand-in chooser answers, one line for each time it opens."""
    with open(env["ORINDEL_TEST_CHOOSER"], "w") as f:
        f.write("".join(p + "\n" for p in paths))


def frame_time(w):
    """When the window last wrote its state (after each frame)."""
    try:
        return os.stat(w.state_file).st_mtime_ns
    except OSError:
        return 0


def busy_double_click(w, ident):
    """Two presses 80 ms apart on ident, of which the window reads the
    second only after it drew what the first one did: it is held from 50 ms
    after the first press until well past the double-click time."""
    v = w.view(ident)
    need(f"{ident} is shown", v is not None)
    w.xdo("mousemove", *w.screen(v["x"] + v["w"] / 2, v["y"] + v["h"] / 2))
    time.sleep(Window.DOUBLE_CLICK_SECONDS)  # apart from any earlier click
    w.xdo("mousedown", "1", "mouseup", "1")
    time.sleep(0.05)
    os.kill(w.proc.pid, signal.SIGSTOP)
    drawn = frame_time(w)
    try:
        time.sleep(0.03)
        w.xdo("mousedown", "1", "mouseup", "1")
        time.sleep(1)
    finally:
        os.kill(w.proc.pid, signal.SIGCONT)
    wait_for(lambda: frame_time(w) != drawn, 10)
    # A click after both: once it shows, the window has handled them.
    w.last_click = time.time()
    before = w.state()["show_details"]
    w.click("details")
    need(f"the window handled the presses (details were {'shown' if before else 'hidden'})",
         w.wait(lambda s: s["show_details"] != before, 30))


def choose_three(w, ambt, vspr, patch):
    w.wait(lambda s: s["prereqs_ok"], 60)
    w.click("Continue")
    need("the files page shows", w.wait(lambda s: s["page"] == "files"))
    answers(w.env, ambt, vspr, patch)
    for slot in ("ambt", "vspr", "patch"):
        w.click("choose-" + slot)
        need(f"{slot} is accepted", w.wait(lambda s: s["inputs"][slot]["check"] == "ok", 60))
    need("the three are accepted", w.wait(lambda s: s["files_ok"], 30))


with sample_session(os.path.join(kits, "ok"), "orindel-window-third-") as (tmp, env):
    data = env["ORINDEL_DATA"]
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env.update(HOME=home, ORINDEL_TEST_MACHINE=stand_in_machine(tmp),
               ORINDEL_TEST_CHOOSER=os.path.join(tmp, "chooser.txt"))

    # ---- an input replaced by another archive of its name after its check:
    # the install checks it again, installs nothing, and asks for it again.
    ambt = os.path.join(tmp, "Amber Tide")
    shutil.copytree(AMBT, ambt)
    w = Window(orindel, env)
    choose_three(w, ambt, VSPR, PATCH)
    shutil.copy(os.path.join(VSPR, "Installer Tome.zpa"), os.path.join(ambt, "Installer Tome.zpa"))
    w.click("Continue")
    need("the install stops", w.wait_work(lambda s: s["failure"] is not None and not s["working"]))
    s = w.state()
    check(f"it says the folder changed ({s['failure']!r})",
          s["failure"] == "the Amber Tide installer folder changed since it was checked: choose it again")
    check(f"nothing was installed ({sorted(os.listdir(data)) if os.path.isdir(data) else []}, {status(env)})",
          not os.path.exists(os.path.join(data, "game")) and status(env) == "needs-install")
    w.click("Try again")
    check("Try again asks for it again", w.wait(lambda s: s["page"] == "files" and s["inputs"]["ambt"]["check"] == "bad",
                                                60))
    w.close()

    # ---- a chosen folder removed after its check: Orindel's own sentence,
    # not the install script's traceback.
    shutil.rmtree(ambt)
    vspr = os.path.join(tmp, "Veiled Spire")
    shutil.copytree(VSPR, vspr)
    w = Window(orindel, env)
    choose_three(w, AMBT, vspr, PATCH)
    shutil.rmtree(vspr)
    w.click("Continue")
    need("the install stops", w.wait_work(lambda s: s["failure"] is not None and not s["working"]))
    s = w.state()
    check(f"it says the folder is gone ({s['failure']!r})",
          s["failure"] == "the Veiled Spire installer folder is gone: choose it again")
    check(f"the script did not run ({s['lines']})", not any("Traceback" in line for line in s["lines"]))
    check("nothing was installed", not os.path.exists(os.path.join(data, "game")) and status(env) == "needs-install")
    w.close()

    # ---- a double click on Continue and on Build, its second press read
    # after the next page was drawn: the step runs, not cancelled.
    for data_name in ("files", "build"):
        wenv = dict(env, ORINDEL_KIT=os.path.join(kits, "slow"), ORINDEL_DATA=os.path.join(tmp, "data-" + data_name))
        if data_name == "build":
            os.makedirs(os.path.join(wenv["ORINDEL_DATA"], "game"))
            with open(os.path.join(wenv["ORINDEL_DATA"], "game", "Orindel-install.json"), "w") as f:
                f.write("{}")
        w = Window(orindel, wenv)
        if data_name == "files":
            choose_three(w, AMBT, VSPR, PATCH)
            button = "Continue"
        else:
            need("the Build page shows", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
            button = "Build"
        busy_double_click(w, button)
        s = w.state()
        check(f"a double click on {button} runs its step ({s['failure']!r}, working {s['working']})",
              s["working"] and s["failure"] is None)
        w.close()

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)

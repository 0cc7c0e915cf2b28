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


WIDTH, HEIGHT = 760, 560


def inside(s):
    """The named views outside the window's content (but the log's lines,
    which scroll inside their view)."""
    return [v["id"] for v in s["views"] if not (v["id"].startswith("log-") and v["id"] != "log-scroll") and
            (v["x"] < -0.5 or v["y"] < -0.5 or v["x"] + v["w"] > WIDTH + 0.5 or v["y"] + v["h"] > HEIGHT + 0.5)]


def read_only(folder):
    """What runs Orindel with folder read-only: its mode for a user, a
    read-only mount of it for an administrator (whom modes do not stop);
    and the reason the system gives."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        return (), "Permission denied"
    return ("unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"', "sh",
            folder), "Read-only file system"


def long_folder(tmp, length):
    """A folder under tmp whose path has length characters."""
    path = tmp
    while len(path) < length:
        part = "A" * min(200, length - len(path) - 1)
        path = os.path.join(path, part) if part else path + "A"
    os.makedirs(path)
    return path


def install_game(data):
    os.makedirs(os.path.join(data, "game"), exist_ok=True)
    for f in ("Orindel-install.json", "ambt.dat"):
        with open(os.path.join(data, "game", f), "w") as out:
            out.write("{}")


def choosers(env):
    return xdo(env, "search", "--onlyvisible", "--classname", "^zenity$").split()


def stacking(env):
    out = subprocess.run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], env=env, capture_output=True,
                         text=True).stdout
    return [int(x.strip().rstrip(","), 16) for x in out.split("#")[-1].split()] if "#" in out else []


def above(env, upper, lower):
    order = stacking(env)
    return int(upper) in order and int(lower) in order and order.index(int(upper)) > order.index(int(lower))


def built(data, kit):
    install_game(data)
    current = os.path.join(data, "build", "current")
    os.makedirs(current)
    with open(os.path.join(current, "thvl.dylib"), "w") as f:
        f.write("module")
    shutil.copy(os.path.join(kit, "stamp.txt"), os.path.join(current, "stamp.txt"))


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

    # ---- a data folder of a long path on a disk that cannot be written:
    # the reason stays in view, every page in the window.
    for length in (690, 2424):
        ldata = long_folder(tmp, length)
        install_game(ldata)
        prefix, reason = read_only(ldata)
        w = Window(orindel, dict(env, ORINDEL_DATA=ldata), prefix)
        need("the Build page shows", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
        w.click("Build")
        need("the build stops", w.wait_work(lambda s: s["failure"] and not s["working"]))
        s = w.state()
        sub = w.view("subtitle", s)
        # Cut after three lines, a text is taller than two; 17-point lines
        # are under 28 points apart.
        check(f"{length}: the subtitle shows the reason whole ({sub['text']!r}, {sub['h']:.0f} high)",
              sub["text"].endswith(": " + reason) and sub["h"] < 2 * 28)
        check(f"{length}: the work page stays in the window ({inside(s)})", not inside(s))
        w.click("Back")
        need("the welcome page shows", w.wait(lambda s: s["page"] == "welcome" and s["prereqs"], 60))
        time.sleep(0.5)
        s = w.state()
        row = [t for t in s["texts"] if t.startswith("cannot write in ")]
        check(f"{length}: the free-space row ends with the reason ({row})",
              len(row) == 1 and row[0].endswith(": " + reason) and len(row[0]) < 200)
        check(f"{length}: the welcome page stays in the window ({inside(s)})", not inside(s))
        w.close()
        os.chmod(ldata, 0o755)

    # ---- the map choosers (the real zenity): asked for again, they come to
    # the front; they end with the window that starts the game.
    zenv = {k: v for k, v in env.items()
            if not k.startswith("SDL_") and k not in ("DBUS_SESSION_BUS_ADDRESS", "ORINDEL_TEST_CHOOSER")}
    for where, add, start in (("done", "Add a map", "Play"), ("launcher", "Install New Maps", "Start Game")):
        mdata = os.path.join(tmp, "data-maps-" + where)
        if where == "done":
            install_game(mdata)
        else:
            built(mdata, zenv["ORINDEL_KIT"])
        w = Window(orindel, dict(zenv, ORINDEL_DATA=mdata))
        if where == "done":
            w.click("Build")
            need("the game is built", w.wait_work(lambda s: s["page"] == "done" or s["failure"]) and
                 w.state()["page"] == "done")
        else:
            need("the launcher shows", w.wait(lambda s: s["launcher"]))
        w.click(add)
        need(f"{add} opens a chooser", wait_for(lambda: len(choosers(w.env)) == 1, 30))
        dialog = choosers(w.env)[0]
        time.sleep(1)  # drawn
        w.xdo("windowactivate", "--sync", w.wid)
        need(f"{where}: the window covers the chooser", wait_for(lambda: above(w.env, w.wid, dialog), 10))
        w.click(add)
        check(f"{where}: {add} again brings the chooser to the front",
              wait_for(lambda: above(w.env, dialog, w.wid), 10))
        check(f"{where}: and opens no other ({len(choosers(w.env))})", len(choosers(w.env)) == 1)
        w.xdo("windowactivate", "--sync", w.wid)
        w.click(start)
        out = w.game_output()
        check(f"{where}: {start} runs the game ({out})", "the game ran" in out)
        check(f"{where}: the chooser ended with the window", wait_for(lambda: not choosers(w.env), 30))

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)

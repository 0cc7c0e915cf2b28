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
from window_driver import (Hold, Window, above, check, failures, log_at_bottom, log_at_top, log_rows,  # noqa: E402
                           sample_session, stand_in_machine, wait_for, work_seconds, xdo)
from record import whole_record  # noqa: E402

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
    for f, text in (("Orindel-install.json", whole_record()), ("ambt.dat", "{}")):
        with open(os.path.join(data, "game", f), "w") as out:
            out.write(text)


def choosers(env):
    return xdo(env, "search", "--onlyvisible", "--classname", "^zenity$").split()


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
    time.sleep(w.DOUBLE_CLICK_SECONDS)  # apart from any earlier click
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
    # The step's page settles before a click is aimed at it: its controls
    # move when the step starts, and again when its first stage begins (the
    # subtitle changes).
    w.wait(lambda s: (s["working"] and s["phase"]) or s["failure"] is not None, 30)
    # A click after both, well apart from the second press however late a
    # slow window read it: once it shows, the window has handled them.
    w.last_click = time.time() + 1.0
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
    # after the next page was drawn: the step runs, not cancelled. The two
    # presses come from two runs of xdotool, which a busy machine can start
    # further apart than the usual double-click time: the window is given
    # a longer one (SDL's hint), and its other clicks are kept further apart.
    for data_name in ("files", "build"):
        wenv = dict(env, ORINDEL_KIT=os.path.join(kits, "slow"), ORINDEL_DATA=os.path.join(tmp, "data-" + data_name),
                    SDL_MOUSE_DOUBLE_CLICK_TIME="3000")
        if data_name == "build":
            os.makedirs(os.path.join(wenv["ORINDEL_DATA"], "game"))
            with open(os.path.join(wenv["ORINDEL_DATA"], "game", "Orindel-install.json"), "w") as f:
                f.write(whole_record())
        w = Window(orindel, wenv)
        w.DOUBLE_CLICK_SECONDS = 3.1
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
        need(f"{add} opens a chooser", wait_for(lambda: len(choosers(w.env)) == 1, work_seconds()))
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

    # ---- the log tail scrolls from the keyboard.
    kit = os.path.join(tmp, "kit-notes")
    shutil.copytree(os.path.join(kits, "ok"), kit)
    with open(os.path.join(kit, "scripts", "build_module.sh"), "w") as f:
        f.write('echo "Orindel game module notes: 1 jobs"\nfor i in $(seq 60); do echo "note $i"; done\nexit 1\n')
    kdata = os.path.join(tmp, "data-keys")
    install_game(kdata)
    w = Window(orindel, dict(env, ORINDEL_DATA=kdata, ORINDEL_KIT=kit))
    w.click("Build")
    need("the build fails", w.wait_work(lambda s: s["failure"] and not s["working"]))
    w.click("details")
    need("the log tail opens at its end", w.wait(lambda s: w.view("log-scroll", s) is not None and log_at_bottom(w, s)))

    def top_line(s):
        return log_rows(w, s)[1][0]["y"]
    for key, moved in (("Up", lambda s, before: top_line(s) > before), ("Home", lambda s, before: log_at_top(w, s)),
                       ("Down", lambda s, before: top_line(s) < before), ("End", lambda s, before: log_at_bottom(w, s)),
                       ("Prior", lambda s, before: top_line(s) > before + 60),
                       ("Next", lambda s, before: log_at_bottom(w, s))):
        before = top_line(w.state())
        w.xdo("windowactivate", "--sync", w.wid, "key", key)
        check(f"{key} scrolls the log tail", w.wait(lambda s: moved(s, before), 10))
    w.close()

    # ---- Check again reads the kit's tools again: the kit deleted, the
    # tools row fails (the host's probes, no stand-in machine).
    kit = os.path.join(tmp, "kit-tools")
    shutil.copytree(os.path.join(kits, "ok"), kit)
    tools = os.path.join(tmp, "kit-tool-files")
    os.makedirs(tools)
    for name in ("clang++", "lift"):
        with open(os.path.join(tools, name), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, name), 0o755)
    with open(os.path.join(kit, "tools.env"), "w") as f:
        f.write(f"TALVO_CXX='{tools}/clang++'\nTALVO_LIFT='{tools}/lift'\n")
    tenv = {k: v for k, v in env.items() if k != "ORINDEL_TEST_MACHINE"}
    tenv.update(ORINDEL_KIT=kit, ORINDEL_DATA=os.path.join(tmp, "data-tools"))
    w = Window(orindel, tenv)

    def tools_row(s):
        return next((r for r in s["prereqs"] if r["name"].startswith("Compiler tools")), None)
    need("the tools row passes", w.wait(lambda s: tools_row(s) is not None and tools_row(s)["ok"], 60))
    shutil.rmtree(kit)
    w.click("Check again")
    check("Check again: the tools row fails without the kit",
          w.wait(lambda s: tools_row(s) is not None and not tools_row(s)["ok"], 60))
    w.close()

    # ---- a second window on the files page while another Orindel installed
    # and built the game: Continue shows it built, and builds nothing.
    sdata = os.path.join(tmp, "data-second")
    senv = dict(env, ORINDEL_DATA=sdata)
    w = Window(orindel, senv)
    choose_three(w, AMBT, VSPR, PATCH)
    for verb in (["install", AMBT, VSPR, PATCH], ["build"]):
        done = subprocess.run([orindel, "--setup", *verb], env=senv, capture_output=True, text=True, timeout=600)
        need(f"the other Orindel's {verb[0]} ({done.stdout[-200:]})", done.returncode == 0)
    need("the game is ready", status(senv) == "ready")
    logs = sorted(os.listdir(os.path.join(sdata, "logs")))
    w.click("Continue")
    check("Continue shows the game built", w.wait(lambda s: s["page"] == "done", 60))
    s = w.state()
    check(f"and built nothing ({s['lines_added']} lines, {len(os.listdir(os.path.join(sdata, 'logs')))} logs)",
          s["lines_added"] == 0 and sorted(os.listdir(os.path.join(sdata, "logs"))) == logs)
    w.close()

    # ---- a cancelled install's status does not say something was installed.
    cenv = dict(env, ORINDEL_DATA=os.path.join(tmp, "data-cancel"))
    ckit = os.path.join(tmp, "kit-cancel")
    shutil.copytree(os.path.join(kits, "ok"), ckit)
    hold = Hold(tmp, "cancel")  # the install runs until Cancel ends it
    with open(os.path.join(ckit, "scripts", "native_install.py"), "w") as f:
        f.write("import os, sys, time\nos.makedirs(sys.argv[sys.argv.index('--out') + 1])\n"
                "for line in ('install Ambt: copied', 'install Vspr: copied'):\n    print(line, flush=True)\n"
                + hold.python())
    cenv["ORINDEL_KIT"] = ckit
    w = Window(orindel, cenv)
    choose_three(w, AMBT, VSPR, PATCH)
    w.click("Continue")
    need("the install runs", w.wait_work(lambda s: s["working"] and "install Vspr: copied" in s["lines"]))
    w.click("Cancel")
    need("the install stops", w.wait_work(lambda s: s["failure"] and not s["working"]))
    s = w.state()
    shown = (w.view("status", s) or {}).get("text", "")
    check(f"the status says nothing was installed ({shown!r}; {s['failure']!r})",
          s["failure"] == "cancelled: nothing was installed" and shown.startswith("Stopped: ") and
          "Installed" not in shown and "Patched" not in shown)
    w.close()
    hold.release()

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""The Orindel window in a person's hands, on a private X server with openbox,
the real zenity typed into with xdotool, and the window's state file
(ORINDEL_TEST_STATE) only read:

- the words name this host, and the free-space row names the data folder's
  disk; a data folder that cannot be written fails the machine check, and a
  failure there points to no log;
- a chooser that answers with a name it could not convert leaves the row's
  choice and says why; three long folder names keep the page in the window,
  each name shown once;
- Choose… again brings the open chooser above its window, and Back closes
  it as escape does;
- a failure whose last line is very long: the log tail opens at the end of
  it, the page stays in the window, the stopped stage keeps its capitals;
  the Build page goes Back (and on escape), and opens an old log at its end;
- closing the window during a build writes "stopped:" to the setup log;
  one whose step ignores the cancel ends after a bounded wait, and the
  step's processes with it;
- another Orindel's install or build in the data folder: the window does
  not offer one;
- the launcher's note for a refused map with a long name (its chooser
  answered from a file) keeps the reason.

usage: window_hand_test.py <Orindel> <test kits folder> <test inputs folder>
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../sample"))
from window_driver import (Hold, Window, above, check, failures, log_at_bottom, sample_session,  # noqa: E402
                           selected_text, stacking, type_location, wait_for, with_zenity, work_seconds, xdo)
from record import whole_record  # noqa: E402
from step_procs import mentioning  # noqa: E402

orindel, kits, inputs = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
WIDTH, HEIGHT = 760, 560


def need(what, ok):
    if not check(what, ok):
        print(f"{len(failures)} failed; stopped")
        sys.exit(1)


def choosers(env):
    return xdo(env, "search", "--onlyvisible", "--classname", "^zenity$").split()


def open_chooser(w, button):
    w.click(button)
    # A chooser starting on a busy machine may take a while: as long as the
    # test may run.
    need(f"{button} opens a chooser", wait_for(lambda: len(choosers(w.env)) == 1, work_seconds()))
    dialog = choosers(w.env)[0]
    # The window manager activates the chooser once it is mapped: keys sent
    # or a window activated before then are overtaken by it.
    need(f"the chooser of {button} is activated", wait_for(lambda: xdo(w.env, "getactivewindow").strip() == dialog, 30))
    return dialog


def choose(w, slot, path):
    type_location(w.env, open_chooser(w, "choose-" + slot), path)
    w.xdo("key", "Return")
    need(f"{slot} is chosen", w.wait(lambda s: s["inputs"][slot]["url"] == path and
                                     s["inputs"][slot]["check"] in ("ok", "bad"), 60))
    need("the chooser is gone", wait_for(lambda: not choosers(w.env), 10))


def inside(s):
    """The named views outside the window's content (but the log's lines,
    which scroll inside their view)."""
    return [v["id"] for v in s["views"] if not (v["id"].startswith("log-") and v["id"] != "log-scroll") and
            (v["x"] < -0.5 or v["y"] < -0.5 or v["x"] + v["w"] > WIDTH + 0.5 or v["y"] + v["h"] > HEIGHT + 0.5)]


def texts_with(s, words):
    return [t for t in s["texts"] if words in t]


def set_script(kit, name, text):
    with open(os.path.join(kit, "scripts", name), "w") as f:
        f.write(text)


def install_game(data):
    os.makedirs(os.path.join(data, "game"), exist_ok=True)
    for f, text in (("Orindel-install.json", whole_record()), ("ambt.dat", "{}")):
        with open(os.path.join(data, "game", f), "w") as out:
            out.write(text)


def logs(data):
    return sorted(glob.glob(os.path.join(data, "logs", "setup-*.log")), key=os.path.getmtime)


def read_only(folder):
    """What runs Orindel with folder read-only: its mode for a user, a
    read-only mount of it for an administrator (whom modes do not stop)."""
    if os.geteuid() != 0:
        os.chmod(folder, 0o555)
        return ()
    return ("unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"', "sh", folder)


with sample_session(os.path.join(kits, "ok"), "orindel-window-hand-") as (tmp, env):
    kit, data = env["ORINDEL_KIT"], env["ORINDEL_DATA"]
    env = with_zenity(tmp, env)
    ok_build = open(os.path.join(kit, "scripts", "build_module.sh")).read()
    ok_install = open(os.path.join(kit, "scripts", "native_install.py")).read()

    # ---- this host's words, and the disk of the data folder.
    w = Window(orindel, env)
    need("the machine check passes", w.wait(lambda s: s["prereqs_ok"], 60))
    s = w.state()
    mac = [t for t in s["texts"] if "Mac" in t.split() or "APPLE SILICON" in t or "this Mac" in t]
    check(f"no words of another host ({mac})", not mac)
    check("the first step names this computer", "Computer" in s["texts"])
    source, target = subprocess.run(["df", "--output=source,target", tmp], capture_output=True,
                                    text=True).stdout.splitlines()[1].split()
    disk = source if source.startswith("/dev/") else target
    row = next(r for r in s["prereqs"] if r["name"] == "Free disk space")
    check(f"the free space names the disk ({row['detail']!r}, {disk})", f" on {disk}," in row["detail"])

    # ---- a name zenity cannot convert leaves the row as it was.
    w.click("Continue")
    need("the files page shows", w.wait(lambda s: s["page"] == "files"))
    good = os.path.join(inputs, "ambt")
    choose(w, "ambt", good)
    parent = os.path.join(tmp, "odd")
    os.makedirs(os.fsencode(parent) + b"/Amber\xff\xfeTide")
    type_location(w.env, open_chooser(w, "choose-ambt"), parent + "/")
    # Once the chooser has listed the folder, its field adds the name of the
    # one folder in it, selected, and return picks that; return before then
    # picks the folder typed (a person sees the name come first).
    completed = wait_for(lambda: selected_text(w.env).startswith("Amber"), 60)
    need(f"the chooser completes the name of the folder in it (selected: {selected_text(w.env)!r})", completed)
    w.xdo("key", "Return")
    check("the chooser answered", wait_for(lambda: not choosers(w.env), 10))
    need("the window reads the answer",
         w.wait(lambda s: texts_with(s, "name cannot be used") or s["inputs"]["ambt"]["url"] != good, 30))
    s = w.state()
    check(f"the row keeps its choice ({s['inputs']['ambt']['url']!r})", s["inputs"]["ambt"]["url"] == good)
    check(f"and says the name cannot be used ({texts_with(s, 'cannot be used')})",
          bool(texts_with(s, "name cannot be used")))

    # ---- the chooser stays above the window; Back closes it.
    dialog = open_chooser(w, "choose-vspr")
    w.xdo("windowsize", "--sync", dialog, "300", "200", "windowmove", "--sync", dialog, "0", "0")
    w.xdo("windowactivate", "--sync", w.wid)
    covered = wait_for(lambda: above(w.env, w.wid, dialog), 10)
    check(f"the window now covers the chooser ({stacking(w.env)})", covered)
    w.click("choose-patch")
    check("Choose… again brings the open chooser above its window", wait_for(lambda: above(w.env, dialog, w.wid), 10))
    check(f"and opens no other ({len(choosers(w.env))})", len(choosers(w.env)) == 1)
    w.click("Back")
    check("Back closes the chooser", wait_for(lambda: not choosers(w.env), 10))
    check("and goes back", w.wait(lambda s: s["page"] == "welcome"))

    # ---- three long folder names: each once, the page in the window.
    w.click("Continue")
    need("the files page shows", w.wait(lambda s: s["page"] == "files"))
    names = {slot: letter * 240 for slot, letter in (("ambt", "A"), ("vspr", "V"), ("patch", "P"))}
    for slot, name in names.items():
        if slot == "patch":
            open(os.path.join(tmp, name), "w").close()
        else:
            os.makedirs(os.path.join(tmp, name))
        choose(w, slot, os.path.join(tmp, name))
    need("each is refused", w.wait(lambda s: all(s["inputs"][x]["check"] == "bad" for x in names), 30))
    need("and shown", w.wait(lambda s: all(texts_with(s, name) for name in names.values()), 10))
    s = w.state()
    for slot, name in names.items():
        n = sum(t.count(name) for t in s["texts"])
        check(f"the {slot} name shows once ({n})", n == 1)
    check(f"the page stays in the window ({inside(s)})", not inside(s))
    w.close()

    # ---- a failure whose last line is very long.
    install_game(data)
    long_line = " ".join(f"word{i:04d}" for i in range(700))  # 7,000 characters
    set_script(kit, "build_module.sh", f'echo "Orindel game module x: 1 jobs"\necho "{long_line}"\nexit 1\n')
    w = Window(orindel, env)
    need("the Build page shows", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    w.click("Build")
    need("the build fails", w.wait_work(lambda s: s["failure"] and not s["working"]))
    w.click("details")
    need("the log tail opens", w.wait(lambda s: w.view("log-scroll", s) is not None))
    check("the log tail opens at the end of the newest line", w.wait(lambda s: log_at_bottom(w, s), 10))
    s = w.state()
    check(f"the page stays in the window with details open ({inside(s)})", not inside(s))
    status = w.view("status", s)
    check(f"the stopped stage keeps its capitals ({status and status['text']!r}, {s['status']!r})",
          status is not None and status["text"] == "Stopped: " + s["status"])
    check("the log is pointed to", bool(texts_with(s, "Details are in")))

    # ---- the Build page: Back, escape, and an old log opened at its end.
    w.click("Back")
    need("Back goes to the welcome page", w.wait(lambda s: s["page"] == "welcome" and s["prereqs_ok"], 30))
    w.click("Continue")
    need("Continue shows the Build page", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    check("the old log opens at its end", w.wait(lambda s: w.view("log-scroll", s) and log_at_bottom(w, s), 10))
    check("the Build page has Back", w.view("Back") is not None)
    w.click("Back")
    check("which goes to the welcome page", w.wait(lambda s: s["page"] == "welcome", 10))
    w.wait(lambda s: s["prereqs_ok"], 30)
    w.click("Continue")
    need("the Build page shows again", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    w.xdo("windowactivate", "--sync", w.wid, "key", "Escape")
    check("escape goes back from the Build page", w.wait(lambda s: s["page"] == "welcome", 10))

    # ---- the window closed during a build.
    w.wait(lambda s: s["prereqs_ok"], 30)
    closing = Hold(tmp, "closing")
    set_script(kit, "build_module.sh", 'echo "Orindel game module x: 1 jobs"\n' + closing.shell())
    w.click("Continue")
    need("the Build page shows", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    before = len(logs(data))
    w.click("Build")
    need("the build runs", w.wait(lambda s: s["working"] and s["lines_added"] > 0, 30))
    w.xdo("windowactivate", "--sync", w.wid, "key", "alt+F4")
    check("closing the window ends Orindel", wait_for(lambda: w.proc.poll() is not None, 30))
    w.close()
    runs = logs(data)
    last = open(runs[-1]).read().splitlines()[-1] if len(runs) > before else ""
    check(f"the setup log says it stopped ({last!r})", last.startswith("stopped: "))
    closing.release()

    # ---- the window closed during a build whose script does not end when
    # cancelled (it ignores SIGTERM, as a tool stuck in the kernel would):
    # the window waits for the step a bounded time (30 s), then ends all the
    # same, saying so, and the step's processes end with it.
    # A sleep of this run's own length: another run of this test (root's
    # beside the replay as another user) has its own.
    stuck = f"sleep {900000 + os.getpid() % 100000}"
    set_script(kit, "build_module.sh", f'trap "" TERM\necho "Orindel game module x: 1 jobs"\n{stuck}\n')
    w = Window(orindel, env)
    need("the Build page shows", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    w.click("Build")
    # The window's own line for the stage comes before the script runs: the
    # script's line says that it ignores the cancel now.
    need("the stuck build runs", w.wait(lambda s: s["working"] and "Orindel game module x: 1 jobs" in s["lines"], 30))
    closed_at = time.monotonic()
    w.xdo("windowactivate", "--sync", w.wid, "key", "alt+F4")
    ended = wait_for(lambda: w.proc.poll() is not None, 60)
    waited = time.monotonic() - closed_at
    if not ended:
        w.proc.kill()
    _, err = w.close()
    check(f"the window ends though its step ignores the cancel ({waited:.0f} s after its close; "
          "its wait for the step must have a bound)", ended)
    check(f"it waited for the step first ({waited:.0f} s)", waited > 25)
    check(f"it says the step did not end ({err.strip()!r})", "Orindel: the step did not end with the window" in err)
    check(f"the step's processes end with it ({mentioning(stuck)})",
          wait_for(lambda: not mentioning(stuck), 10))
    for pid, _ in mentioning(stuck):
        os.kill(pid, signal.SIGKILL)

    # ---- a data folder that cannot be written.
    set_script(kit, "build_module.sh", ok_build)
    shutil.rmtree(os.path.join(data, "logs"), ignore_errors=True)
    w = Window(orindel, env, read_only(data))
    need("the Build page shows", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    w.click("Build")
    need("the build fails", w.wait_work(lambda s: s["failure"] and not s["working"]))
    s = w.state()
    check(f"no log is pointed to ({texts_with(s, 'Details are in')})", not texts_with(s, "Details are in"))
    w.click("Back")
    need("the welcome page shows", w.wait(lambda s: s["page"] == "welcome" and s["prereqs"], 30))
    row = next(r for r in w.state()["prereqs"] if r["name"] == "Free disk space")
    check(f"the machine check says the data folder cannot be written ({row})",
          not row["ok"] and row["detail"].startswith(f"cannot write in {data}: "))
    w.close()
    os.chmod(data, 0o755)

    # ---- another Orindel's install in the data folder.
    shutil.rmtree(data)
    os.makedirs(data)
    # The other install runs until the test has looked: its script waits
    # for a lock the test holds.
    hold = Hold(tmp, "other-install")
    set_script(kit, "native_install.py", "import os, sys\nos.makedirs(sys.argv[sys.argv.index('--out') + 1])\n" +
               hold.python())
    other = subprocess.Popen([orindel, "--setup", "install", os.path.join(inputs, "ambt"), os.path.join(inputs, "vspr"),
                              os.path.join(inputs, "ThvlVspr_126a_English.exe")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    need("the other install runs", wait_for(lambda: glob.glob(os.path.join(data, ".installing-*")), 30))
    w = Window(orindel, env)
    need("the machine check passes", w.wait(lambda s: s["prereqs_ok"], 60))
    w.click("Continue")
    need("the files page shows", w.wait(lambda s: s["page"] == "files"))
    for slot, path in (("ambt", os.path.join(inputs, "ambt")), ("vspr", os.path.join(inputs, "vspr")),
                       ("patch", os.path.join(inputs, "ThvlVspr_126a_English.exe"))):
        choose(w, slot, path)
    need("the files are accepted", w.wait(lambda s: s["files_ok"], 30))
    s = w.state()
    check(f"the page says an install runs ({texts_with(s, 'Another Orindel')})",
          bool(texts_with(s, "Another Orindel is installing")))
    check("and does not offer one", not w.view("Continue", s)["enabled"])
    os.killpg(other.pid, signal.SIGKILL)  # it and its script
    other.wait()
    hold.release()
    check("offered once it ended", w.wait(lambda s: w.view("Continue", s)["enabled"], 30))
    w.close()
    set_script(kit, "native_install.py", ok_install)

    # ---- another Orindel's build.
    shutil.rmtree(data)
    install_game(data)
    hold = Hold(tmp, "other-build")
    set_script(kit, "build_module.sh", 'touch "$3/started"\n' + hold.shell())
    other = subprocess.Popen([orindel, "--setup", "build"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    need("the other build runs", wait_for(lambda: os.path.exists(os.path.join(data, "started")), 30))
    w = Window(orindel, env)
    # The window looks for another one's step as it starts: its first work
    # page shows the note or offers a build.
    need("the work page shows", w.wait(lambda s: s["page"] == "work" and (
        texts_with(s, "Another Orindel") or w.view("Build", s) is not None)))
    s = w.state()
    check(f"the page says a build runs ({texts_with(s, 'Another Orindel')})",
          bool(texts_with(s, "Another Orindel is building")))
    check("and does not offer one", w.view("Build", s) is None)
    os.killpg(other.pid, signal.SIGKILL)
    other.wait()
    hold.release()
    check("offered once it ended", w.wait(lambda s: w.view("Build", s) is not None, 30))
    w.close()
    set_script(kit, "build_module.sh", ok_build)

    # ---- the launcher's note for a refused map with a long name.
    shutil.rmtree(data)
    install_game(data)
    current = os.path.join(data, "build", "current")
    os.makedirs(current)
    with open(os.path.join(current, "thvl.dylib"), "w") as f:
        f.write("module")
    shutil.copy(os.path.join(kit, "stamp.txt"), os.path.join(current, "stamp.txt"))
    bad_map = os.path.join(tmp, "M" * 200 + ".qzx")
    with open(bad_map, "w") as f:
        f.write("not a map")
    # The answer comes from a file: what is checked is the note, and the
    # choosers above already take long names typed by hand (typing 200
    # letters into one on a busy machine was the test's own race).
    answers = os.path.join(tmp, "answers.txt")
    w = Window(orindel, dict(env, ORINDEL_TEST_CHOOSER=answers))
    need("the launcher shows", w.wait(lambda s: s["launcher"]))
    with open(answers, "a") as f:
        f.write(bad_map + "\n")
    w.click("Install New Maps")
    need("the map is refused", w.wait(lambda s: len(s["import_notes"]) == 1, 30))
    s = w.state()
    reason = w.view("note-reason-0", s)
    width = w.geometry()[2]
    check(f"the reason shows whole, in the window ({reason})",
          reason is not None and reason["text"] == ": not a Thornvale map (no map header)" and
          reason["x"] + reason["w"] <= width)
    w.close()

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)

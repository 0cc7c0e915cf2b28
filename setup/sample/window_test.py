#!/usr/bin/env python3
"""The sample game set up end to end through the Orindel window, on a private
X server with a window manager, clicked with xdotool and checked page by page
with screenshots (Pillow) and the state the window reports after each frame:

- welcome: the machine check arrives, its missing tools row offers "Install",
  and "Check again" lets the user continue once the tools are there;
- game files: refused choices (a file for a folder, the other installer, a
  folder without permission, a folder for the patch, a changed patch) show
  the verification's message, a dismissed chooser changes nothing, the right
  choices are accepted;
- work: a kit without its install script, then without its build script,
  then a build failing with each status the build script documents, each
  shown on the work page and retried in the same window; then the real
  build (talvo_lift and clang++) with the progress bar and the log tail
  moving; done: a map is added, and "Play" starts the game;
- a build cancelled while it compiles keeps the module built before; a
  build whose files do not compile fills the log tail, which followed the
  newest line and scrolls with the wheel and by dragging its indicator;
- the launcher view imports maps (a refused file, a map already there) and
  its "Start Game" starts the game.

The file choosers are answered through ORINDEL_TEST_CHOOSER and the machine
check's tools and system version come from ORINDEL_TEST_MACHINE.

usage: window_test.py <sample Orindel> <inputs folder> <expected output of k32app>
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import time

import window_driver
from window_driver import check, pixels_near, sample_session, wait_for, work_seconds

orindel, inputs, expected_file = sys.argv[1:4]
sample_kit = os.path.join(os.path.dirname(orindel), "Resources", "kit")
AMBT = os.path.join(inputs, "Sample Amber Tide")
VSPR = os.path.join(inputs, "Sample Veiled Spire")
PATCH = os.path.join(inputs, "K32Sample_Patch.zip")
# A build that stops for want of the compiler tools says what this host
# needs.
TOOLS_NEEDED = ("Apple's Command Line Tools are needed" if sys.platform == "darwin" else
                "the compiler tools are needed: install clang with your package manager (apt install clang)")
EMBER, VERDANT, ASH = (0xE5, 0x9A, 0x5B), (0xA3, 0xD5, 0x8C), (0xA7, 0xAF, 0xBC)
with open(expected_file) as f:
    EXPECTED_GAME = f.read().splitlines()[1:]
failures = window_driver.failures


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def Window(env, prefix):
    return window_driver.Window(orindel, env, prefix)


def status(env):
    return subprocess.run([orindel, "--setup", "status"], env=env, capture_output=True, text=True).stdout.strip()


with sample_session(sample_kit, "orindel-window-") as (tmp, env):
    kit, data = env["ORINDEL_KIT"], env["ORINDEL_DATA"]
    tools = os.path.join(tmp, "tools")
    os.makedirs(tools)
    chooser = os.path.join(tmp, "chooser.txt")
    env.update(SDL_VIDEO_DRIVER="x11", SDL_RENDER_DRIVER="software", ORINDEL_TIMING="1",
               ORINDEL_TEST_CHOOSER=chooser, ORINDEL_TEST_MACHINE="14.5.0:" + tools)
    # Permissions must bind the window as they bind a user, also when the
    # tests run as root.
    prefix = ["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"] if os.geteuid() == 0 else []

    def choose(path):
        with open(chooser, "a") as f:
            f.write(path + "\n")

    # ---- welcome: the machine check, with the command line tools missing.
    with open(os.path.join(tools, "xcode-select"), "w") as f:
        f.write('#!/bin/sh\necho "$@" >> "$(dirname "$0")/select.log"\n')
    os.chmod(os.path.join(tools, "xcode-select"), 0o755)
    w = Window(env, prefix)
    print(f"first frame after {w.state()['first_frame_s']:.2f} s", flush=True)
    x, y, width, height = w.geometry()
    check(f"the setup window is 760x560 ({width}x{height})", (width, height) == (760, 560))
    check("the welcome page shows", w.state()["page"] == "welcome" and not w.state()["launcher"])
    check("the machine's rows arrive", w.wait(lambda s: len(s["prereqs"]) == 4))
    rows = {r["name"]: r for r in w.state()["prereqs"]}
    check("the system version row reads the machine", rows["macOS 14 or later"] == {
        "name": "macOS 14 or later", "ok": True, "detail": "macOS 14.5.0"})
    check("the tools row asks for the tools", rows["Apple's Command Line Tools"] == {
        "name": "Apple's Command Line Tools", "ok": False, "detail": "needed to build the game on this Mac"})
    check("Continue is disabled", w.view("Continue")["enabled"] is False)
    panel = w.view("Check again")
    check("the missing row shows in the warning colour", pixels_near(w.shot_rows(180, panel["y"]), EMBER) > 30)
    w.click("Install")
    select_log = os.path.join(tools, "select.log")
    check("Install runs the tools' installer",
          wait_for(lambda: os.path.exists(select_log) and "--install" in open(select_log).read().split(), 10))
    with open(os.path.join(tools, "xcrun"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(tools, "xcrun"), 0o755)
    w.click("Check again")
    check("Check again finds the tools", w.wait(lambda s: s["prereqs_ok"] and w.view("Continue", s)["enabled"]))
    check("no warning is left", w.wait(lambda s: pixels_near(w.shot_rows(180, panel["y"]), EMBER) < 5, 5))
    w.click("Continue")
    check("Continue shows the game files", w.wait(lambda s: s["page"] == "files"))

    # ---- game files: refused choices, a dismissed chooser, the right ones.
    locked = os.path.join(tmp, "Locked Amber Tide")
    shutil.copytree(AMBT, locked)
    os.chmod(locked, 0)
    unreadable = os.path.join(tmp, "Unreadable Amber Tide")
    shutil.copytree(AMBT, unreadable)
    os.chmod(os.path.join(unreadable, "Installer Tome.zpa"), 0)
    changed = os.path.join(tmp, "Changed_Patch.zip")
    with open(PATCH, "rb") as f:
        body = bytearray(f.read())
    body[-1] ^= 1
    with open(changed, "wb") as f:
        f.write(body)
    refused = [
        ("ambt", PATCH, "K32Sample_Patch.zip has no Installer Tome.zpa: choose the Amber Tide installer folder"),
        ("ambt", VSPR, "this is Talvo sample: k32dll 1.0: choose it in its own place"),
        # What cannot be read says so, with the host's reason.
        ("ambt", locked, "Locked Amber Tide cannot be read: Permission denied"),
        ("vspr", unreadable, "Installer Tome.zpa cannot be read: Permission denied"),
        ("patch", VSPR, "choose the patch file itself, not a folder"),
        ("patch", changed, "not Talvo sample: arguments patch: Orindel is verified with that version only"),
    ]
    for n, (slot, path, message) in enumerate(refused):
        choose(path)
        w.click("choose-" + slot)
        got = w.wait(lambda s: s["choosers"] == n + 1 and s["inputs"][slot]["url"] == path and
                     s["inputs"][slot]["check"] == "bad", 30)
        s = w.state()
        check(f"{slot} <- {os.path.basename(path)}: {message!r} (got {s['inputs'][slot]['text']!r})",
              got and s["inputs"][slot]["text"] == message and s["inputs"][slot]["url"] == path)
        check(f"a {'file' if slot == 'patch' else 'folder'} chooser opened",
              s["chooser_kind"] == ("file" if slot == "patch" else "folder"))
        row = w.view("choose-" + slot, s)
        check("the message shows in the warning colour",
              pixels_near(w.shot_rows(row["y"], row["y"] + row["h"] + 20), EMBER) > 30)
        check("Continue stays disabled", w.view("Continue", s)["enabled"] is False)
    before = w.state()["inputs"]
    choose("")
    w.click("choose-ambt")
    check("a dismissed chooser changes nothing",
          w.wait(lambda s: s["choosers"] == len(refused) + 1) and w.state()["inputs"] == before)
    labels = {"ambt": "Talvo sample: k32app 1.0", "vspr": "Talvo sample: k32dll 1.0",
              "patch": "Talvo sample: arguments patch"}
    for slot, path in (("ambt", AMBT), ("vspr", VSPR), ("patch", PATCH)):
        choose(path)
        w.click("choose-" + slot)
        check(f"{slot} is accepted", w.wait(lambda s: s["inputs"][slot]["url"] == path and
                                            s["inputs"][slot]["check"] == "ok") and
              w.state()["inputs"][slot]["text"] == labels[slot])
    check("Continue is enabled", w.wait(lambda s: s["files_ok"] and w.view("Continue", s)["enabled"]))
    check("the accepted rows show in green", pixels_near(w.shot(), VERDANT) > 60)

    def fails_with(control, message):
        """Clicks control and waits for the work to fail; a control that
        starts the work must first have the new run's lines shown."""
        before = w.state()["lines_added"] if control != "Cancel" else -1
        w.click(control)
        # The run's first line comes at once: a click that started nothing
        # fails here, not after the whole time a build may take.
        ok = w.wait(lambda s: s["lines_added"] > before, 60) and \
            w.wait(lambda s: s["page"] == "work" and not s["working"] and s["failure"] is not None, work_seconds())
        if not ok and w.state()["lines_added"] <= before:
            s = w.state()
            print(f"the click on {control} started nothing; the window shows",
                  {k: s[k] for k in ("page", "working", "failure", "lines_added")},
                  "and", [v["id"] for v in s["views"] if not v["id"].startswith("log-")], flush=True)
        s = w.state()
        # The sentence, then what the script said last, when it said anything.
        said = ok and (s["failure"] == message or s["failure"].startswith(message + " (last output: "))
        check(f"the work page says {message!r} (got {s['failure']!r})", said)
        status_row = w.view("details", s)
        check("the failure shows in the warning colour", pixels_near(w.shot_rows(100, status_row["y"]), EMBER) > 30)
        check("Back and Try again are offered", w.view("Back", s) is not None and w.view("Try again", s) is not None)

    # ---- a kit without its install script, then without its build script.
    script = os.path.join(kit, "scripts", "native_install.py")
    os.rename(script, script + ".away")
    fails_with("Continue", "the installation stopped (exit 2): nothing was installed")
    check("nothing is installed", status(env) == "needs-install")
    w.click("Back")
    check("Back returns to the game files, still chosen",
          w.wait(lambda s: s["page"] == "files" and s["files_ok"]))
    os.rename(script + ".away", script)
    build_script = os.path.join(kit, "scripts", "build_module.sh")
    os.rename(build_script, build_script + ".away")
    fails_with("Continue", "the kit's build script is missing: " + build_script)
    check("the game is installed, not built", status(env) == "needs-build")
    os.rename(build_script + ".away", build_script)

    # ---- each documented failure of the build script, retried in place.
    tools_env = os.path.join(kit, "tools.env")
    with open(tools_env) as f:
        good_tools = f.read()
    dll = os.path.join(data, "game", "k32dll.dll")
    failing = [
        ("TALVO_CXX=/nonexistent/clang++\n", None, TOOLS_NEEDED + " (last output: no compiler at /nonexistent/clang++)"),
        ("", dll, "the installed game is incomplete (last output: the installed game has no k32dll.dll: "
                  "install it again)"),
        ("", dll, None),
        ('df() { echo "Filesystem 1024-blocks Used Available Capacity Mounted on"; echo "x 1 1 1 1% /"; }\n',
         None, "not enough free disk space"),
        ("TALVO_LIFT=/bin/false\n", None, "lifting the game stopped"),
    ]
    # The failures that stop near the end of a build, tried after the real
    # build.
    failing_late = [
        ("TALVO_CXXFLAGS='-std=c++20 -fno-such-option'\n", "a file did not compile"),
        ("TALVO_LIBS=/nonexistent/libtalvo_runtime.so\n", "linking or signing the game module failed"),
    ]
    again = "Try again"
    for n, (extra, hidden, message) in enumerate(failing):
        with open(tools_env, "w") as f:
            f.write(good_tools + extra)
        if hidden:
            record_file = os.path.join(data, "game", "Orindel-install.json")
            with open(record_file) as f:
                record = f.read()
            if message is not None:
                # The build script's own check of the game: an older install
                # record, which names no files, does not tell Orindel the
                # game is damaged.
                with open(record_file, "w") as f:
                    json.dump({k: v for k, v in json.loads(record).items() if k != "files"}, f)
            os.rename(hidden, hidden + ".away")
        if n == 0:
            # Back to the start of the flow and forward again.
            w.click("Back")
            check("Back from a failed build returns to the welcome page", w.wait(lambda s: s["page"] == "welcome"))
            check("which checks the machine again", w.wait(lambda s: s["prereqs_ok"]))
            w.click("Continue")
            check("the installed game goes on to Build",
                  w.wait(lambda s: s["page"] == "work" and w.view("Build", s) is not None))
            fails_with("Build", message)
        elif message is None:
            # A file the install record names is gone: the game is damaged,
            # and Try again leads to the game files, to install it again.
            w.click(again)
            check("a damaged game leads to the game files", w.wait(lambda s: s["page"] == "files"))
        else:
            fails_with(again, message)
        again = "Try again"
        if hidden:
            os.rename(hidden + ".away", hidden)
            with open(record_file, "w") as f:
                f.write(record)
        if message is None:
            w.click("Back")
            check("Back returns to the welcome page", w.wait(lambda s: s["page"] == "welcome" and s["prereqs_ok"]))
            w.click("Continue")
            check("the repaired game goes on to Build", w.wait(lambda s: w.view("Build", s) is not None))
            again = "Build"
    check("no work folder is left", not [d for d in os.listdir(os.path.join(data, "build")) if d.startswith("work-")])

    # ---- the real build, with the details open.
    with open(tools_env, "w") as f:
        f.write(good_tools)
    w.click("details")
    check("the details open", w.wait(lambda s: s["show_details"] and w.view("log-tail", s) is not None, 10))
    w.click("Try again")
    check("the build starts", w.wait(lambda s: s["working"], 10))
    samples = []  # (percent, bar's lit columns, log tail's text pixels)
    while True:
        s = w.state()
        if s is None:
            continue
        if not s["working"]:
            break
        bar, tail = w.view("progress-bar", s), w.view("log-tail", s)
        if bar and tail:
            image = w.shot(bar)
            lit = max((i for i in range(image.width) if image.getpixel((i, image.height // 2))[2] > 150), default=-1)
            samples.append((s["percent"], lit, pixels_near(w.shot(tail), ASH, 40)))
        time.sleep(0.2)
    print("samples (percent, lit columns, log pixels):", samples, flush=True)
    check("the build ends on the done page", w.wait(lambda s: s["page"] == "done" and s["failure"] is None, 5))
    percents = [p for p, _, _ in samples]
    check("the percentage moves forward only", percents == sorted(percents) and percents[0] < 50)
    # The last sample's picture may already be the done page.
    check("the bar fills as the build goes", len(samples) > 2 and max(x for _, x, _ in samples[1:]) > samples[0][1])
    check("the log tail grows", len(samples) > 2 and max(x for _, _, x in samples[1:]) > samples[0][2])
    s = w.state()
    check("the log tail shows the build's lines",
          "\u2014 Building the game for this computer" in s["lines"] and "compiling 4 files" in s["lines"])
    check("the game is ready", status(env) == "ready")
    module = os.path.join(data, "build", "current", "thvl.dylib")
    print(f"longest wait for a redraw while working: {s['longest_working_wait_ms']:.1f} ms "
          f"(whole run {s['longest_wait_ms']:.1f} ms)", flush=True)
    twin = os.path.join(tmp, "Twin Rivers.qzx")
    with open(twin, "wb") as f:
        f.write(b"HMZQ" + bytes(range(256)))
    choose(twin)
    w.click("Add a map")
    check("Add a map imports the chosen map", w.wait(lambda s: s["map_note"] == "Added Twin Rivers.qzx") and
          w.state()["maps"] == ["Twin Rivers.qzx"] and w.state()["chooser_kind"] == "file")
    w.click("Play")
    check("Play starts the game", w.game_output() == EXPECTED_GAME)

    # ---- a cancelled build keeps the module built before.
    with open(os.path.join(kit, "stamp.txt"), "w") as f:
        f.write("k32-sample-2")
    check("a changed kit needs a build", status(env) == "needs-build")
    built = digest(module)
    w = Window(env, prefix)
    check("the window opens on the work page", w.wait(lambda s: s["page"] == "work" and w.view("Build", s)))
    w.click("Build")
    check("the build compiles", w.wait_work(lambda s: s["working"] and "compiling 4 files" in s["lines"]))
    fails_with("Cancel", "cancelled")
    check("the module built before stays", digest(module) == built and
          open(os.path.join(data, "build", "current", "stamp.txt")).read().strip() == "k32-sample-1")
    check("no work folder is left", not [d for d in os.listdir(os.path.join(data, "build")) if d.startswith("work-")])
    left = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if os.path.join(data, "build").encode() in f.read():
                    left.append(pid)
        except OSError:
            pass
    check("no process of the build is left", not left)
    # With the details open, the compiler's complaints fill the log tail.
    w.click("details")
    check("the details open", w.wait(lambda s: s["show_details"], 10))
    for extra, message in failing_late:
        with open(tools_env, "w") as f:
            f.write(good_tools + extra)
        fails_with("Try again", message)
        if message == "a file did not compile":
            window_driver.check_log_scrolling(w)
    check("the module built before still stays", digest(module) == built)
    with open(tools_env, "w") as f:
        f.write(good_tools)
    out, _ = w.close()
    print("cancelled build:", out.strip(), flush=True)

    # ---- the launcher view.
    with open(os.path.join(kit, "stamp.txt"), "w") as f:
        f.write("k32-sample-1")
    w = Window(env, prefix)
    x, y, width, height = w.geometry()
    check(f"the launcher window is 560x330 ({width}x{height})", (width, height) == (560, 330))
    check("the launcher shows", w.state()["launcher"])
    print(f"launcher: first frame after {w.state()['first_frame_s']:.2f} s", flush=True)
    check("with the map installed before", w.state()["maps"] == ["Twin Rivers.qzx"])
    notes = os.path.join(tmp, "notes.txt")
    open(notes, "w").close()
    choose(notes)
    w.click("Install New Maps")
    check("a file that is no map is refused",
          w.wait(lambda s: s["import_notes"] == ["notes.txt: not a Thornvale map (.qzx or .qzm)"]) and
          w.state()["chooser_kind"] == "files")
    check("the refusal shows in the warning colour", pixels_near(w.shot(), EMBER) > 30)
    choose(twin)
    w.click("Install New Maps")
    check("the same map again is already installed",
          w.wait(lambda s: s["import_notes"] == ["Twin Rivers.qzx is already installed"]))
    check("which shows in green", w.wait(lambda s: pixels_near(w.shot(), VERDANT) > 30, 5))
    w.click("Start Game")
    check("Start Game starts the game", w.game_output() == EXPECTED_GAME)

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)

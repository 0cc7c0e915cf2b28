#!/usr/bin/env python3
"""The sample game set up through the Orindel window as a new user does it on
this host, with nothing injected: the real machine check, the platform's file
chooser (zenity, typed into with xdotool), a real install and build, and
"Play". On a private X server with a window manager; the window's state file
(ORINDEL_TEST_STATE) is only read.

- a chooser that cannot open at all leaves the page as it was and warns on
  standard error;
- the welcome page's rows pass on this host with the sample kit, and
  "Continue" is enabled;
- each of the three inputs is chosen by typing its path into the chooser;
- "Continue" installs and builds the game, and "Play" starts it.

usage: user_test.py <sample Orindel> <inputs folder> <expected output of k32app>
"""
import os
import sys
import time

from window_driver import Window, check, failures, pixels_near, sample_session, type_location, wait_for, xdo

orindel, inputs, expected_file = sys.argv[1:4]
sample_kit = os.path.join(os.path.dirname(orindel), "Resources", "kit")
PATHS = {"ambt": os.path.join(inputs, "Sample Amber Tide"), "vspr": os.path.join(inputs, "Sample Veiled Spire"),
         "patch": os.path.join(inputs, "K32Sample_Patch.zip")}
GLIM = (0x88, 0xD3, 0xF9)
with open(expected_file) as f:
    EXPECTED_GAME = f.read().splitlines()[1:]


def chooser_window(env):
    ids = xdo(env, "search", "--onlyvisible", "--classname", "^zenity$").split()
    return ids[0] if ids else None


def choose_with_chooser(w, slot, path):
    """Clicks the row's "Choose…" and types the path into the chooser."""
    w.click("choose-" + slot)
    if not check(f"a chooser opens for {slot}", wait_for(lambda: chooser_window(w.env), 30)):
        return
    dialog = chooser_window(w.env)
    type_location(w.env, dialog, path)
    w.xdo("key", "Return")
    check(f"{slot} is chosen and accepted", w.wait(lambda s: s["inputs"][slot]["url"] == path and
                                                   s["inputs"][slot]["check"] == "ok", 60))
    check("the chooser is gone", wait_for(lambda: chooser_window(w.env) is None, 10))


with sample_session(sample_kit, "orindel-user-") as (tmp, env):
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    # Nothing of the caller's display session: the chooser is the platform's.
    env = {k: v for k, v in env.items() if not k.startswith("SDL_") and k != "DBUS_SESSION_BUS_ADDRESS"}
    env["HOME"] = home

    # ---- a chooser that cannot open: the page stays, a warning is printed.
    w = Window(orindel, dict(env, SDL_FILE_DIALOG_DRIVER="none"))
    check("the machine check passes", w.wait(lambda s: s["prereqs_ok"] and w.view("Continue", s)["enabled"], 60))
    w.click("Continue")
    check("the game files page shows", w.wait(lambda s: s["page"] == "files"))
    w.click("choose-ambt")
    time.sleep(1)
    s = w.state()
    check("the page is as it was", s["page"] == "files" and s["inputs"]["ambt"]["url"] is None)
    _, err = w.close()
    warning = "Orindel: the file chooser cannot open: File dialog driver unsupported"
    check(f"a warning names the failed chooser ({err.strip()!r})",
          any(line.startswith(warning) for line in err.splitlines()))

    # ---- the welcome page: the real machine check.
    w = Window(orindel, env)
    x, y, width, height = w.geometry()
    check("the machine's rows arrive", w.wait(lambda s: len(s["prereqs"]) == 4, 60))
    rows = {r["name"]: r for r in w.state()["prereqs"]}
    release = os.uname().release.split("-")[0].split(".")
    check(f"the processor row names this host's ({rows.get('64-bit processor')})", rows.get("64-bit processor") == {
        "name": "64-bit processor", "ok": True, "detail": os.uname().machine})
    check(f"the system row reads this host ({rows.get('Linux 5.4 or later')})", rows.get("Linux 5.4 or later") == {
        "name": "Linux 5.4 or later", "ok": True, "detail": "Linux " + ".".join((release + ["0", "0"])[:3])})
    check("the tools row finds the kit's compiler and lifter", rows.get("Compiler tools (clang)") == {
        "name": "Compiler tools (clang)", "ok": True, "detail": "installed"})
    check("Continue is enabled", w.view("Continue")["enabled"] is True)
    check("the header shows the kit's icon", pixels_near(w.shot({"x": 28, "y": 14, "w": 52, "h": 52}), GLIM, 30) > 40)
    w.click("Continue")
    check("Continue shows the game files", w.wait(lambda s: s["page"] == "files"))

    # ---- the game files, through the chooser.
    for slot in ("ambt", "vspr", "patch"):
        choose_with_chooser(w, slot, PATHS[slot])
    check("Continue is enabled", w.wait(lambda s: s["files_ok"] and w.view("Continue", s)["enabled"]))

    # ---- install and build.
    w.click("Continue")
    check("the work page shows", w.wait(lambda s: s["page"] == "work" and s["working"], 30))
    check("the game is built", w.wait_work(lambda s: s["page"] == "done" and s["failure"] is None))
    w.click("Play")
    check("Play starts the game", w.game_output() == EXPECTED_GAME)

print(f"{len(failures)} failed" if failures else "all passed")
sys.exit(1 if failures else 0)

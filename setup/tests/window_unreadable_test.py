#!/usr/bin/env python3
"""The Orindel window on a ready data folder whose install record cannot be
looked at (its folder's read and search rights taken away; root runs the
window without the capabilities that pass over file modes): the window
opens on its stopped page with the line that says the data folder cannot be
read and why, not on the Welcome page of a game to install; it offers
nothing to do there, changes nothing, and closed, ends with status 2.

usage: window_unreadable_test.py <Orindel with the tests' table> <test kits folder>
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../sample"))
from window_driver import Window, check, failures, window_env  # noqa: E402
from xserver import start_x  # noqa: E402
from record import ready_data_folder  # noqa: E402
from step_procs import BOUND  # noqa: E402

orindel, kits = sys.argv[1:3]

xvfb, display = start_x()
tmp = tempfile.mkdtemp(prefix="orindel-unreadable-")
game = None
try:
    kit = os.path.join(tmp, "kit")
    shutil.copytree(os.path.join(kits, "ok"), kit)
    data = os.path.join(tmp, "data")
    ready_data_folder(data, kit)
    os.chmod(data, 0o700)
    game = os.path.join(data, "game")
    os.chmod(game, 0)
    env = window_env(display, tmp, data, kit)
    said = "the data folder " + data + " cannot be read: Permission denied"
    before = sorted(os.listdir(data))

    w = Window(orindel, env, prefix=BOUND)
    # Its first frame shows the page the data folder's state chose.
    s = w.state()
    check(f"the window opens on the stopped page with the reason ({s['page']}, {s['failure']!r})",
          not s["launcher"] and s["page"] == "work" and s["failure"] == said)
    check("the page title says setup stopped", "Setup stopped" in s["texts"])
    check("the reason is shown", any("cannot be read: Permission denied" in t for t in s["texts"]))
    check("nothing says the game is damaged", not any("damaged" in t for t in s["texts"]))
    offered = {v["id"] for v in s["views"] if v["control"] and v["enabled"]} & {"Back", "Try again", "Build", "Play",
                                                                                  "Start Game", "Continue"}
    check(f"nothing is offered to do with the folder ({sorted(offered)})", not offered)
    w.close()
    check(f"closed, it ends with status 2 ({w.proc.returncode})", w.proc.returncode == 2)
    check("nothing was added to the folder", sorted(os.listdir(data)) == before)
finally:
    if game:
        os.chmod(game, 0o700)
    xvfb.kill()
    xvfb.wait()
    shutil.rmtree(tmp, ignore_errors=True)

print("FAILED: " + "; ".join(failures) if failures else "all checks passed")
sys.exit(1 if failures else 0)

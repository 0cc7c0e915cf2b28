#!/usr/bin/env python3
"""The Orindel window on a ready data folder that another local user made
first and left open to all (uid 65534 plays that user, whom only root can
make; an ordinary user's run has the user's own folder open to all): the
window opens on its stopped page with the one line that says why
and offers nothing to do there; nothing in the folder changes, nothing is
run; closed, it ends with status 2.

usage: window_refusal_test.py <Orindel with the tests' table> <test kits folder>
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../sample"))
from window_driver import Window, check, failures, window_env  # noqa: E402
from xserver import start_x  # noqa: E402
from record import ready_data_folder  # noqa: E402

orindel, kits = sys.argv[1:3]
another = os.getuid() == 0


def snapshot(top):
    seen = {}
    for folder, dirs, files in os.walk(top):
        for name in [folder] + [os.path.join(folder, f) for f in dirs + files]:
            st = os.lstat(name)
            seen[name] = (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns)
    return seen


xvfb, display = start_x()
tmp = tempfile.mkdtemp(prefix="orindel-refusal-")
try:
    kit = os.path.join(tmp, "kit")
    shutil.copytree(os.path.join(kits, "ok"), kit)
    # Installed and built for this kit, as the other user left it.
    data = os.path.join(tmp, "data")
    ready_data_folder(data, kit)
    os.chmod(data, 0o777)
    if another:
        for folder, dirs, files in os.walk(data):
            for name in [folder] + [os.path.join(folder, f) for f in dirs + files]:
                os.lchown(name, 65534, 65534)
    env = window_env(display, tmp, data, kit)
    why = ("is owned by user 65534 (mode 0777), not by you: use a folder of your own (chown it or choose another)"
           if another else "is writable by others (owner user %d, mode 0777): use a folder of your own (chmod go-w it "
           "or choose another)" % os.getuid())
    said = "the data folder " + data + " " + why
    before = snapshot(data)

    w = Window(orindel, env)
    check("the window opens on the stopped page with the reason",
          w.wait(lambda s: not s["launcher"] and s["page"] == "work" and s["failure"] == said))
    s = w.state()
    check("the page title says setup stopped", "Setup stopped" in s["texts"])
    check("the reason is shown", any(why.split(":")[0] in t for t in s["texts"]))
    offered = {v["id"] for v in s["views"] if v["control"] and v["enabled"]} & {"Back", "Try again", "Build", "Play",
                                                                                  "Start Game"}
    check(f"nothing is offered to do with the folder ({sorted(offered)})", not offered)
    out, err = w.close()
    check(f"closed, it ends with status 2 ({w.proc.returncode})", w.proc.returncode == 2)
    check(f"the reason is on standard error ({err!r})", err.splitlines()[:1] == ["Orindel: " + said])
    check("nothing in the folder changed and nothing ran", snapshot(data) == before)
finally:
    xvfb.kill()
    xvfb.wait()
    shutil.rmtree(tmp, ignore_errors=True)

print("FAILED: " + "; ".join(failures) if failures else "all checks passed")
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""The tests that need a privilege or take another path for root (those of
the CTest label "privileged", set where each is registered), run as root
(as CI runs), once more as an ordinary user: each must pass with what that
user can do (a user namespace where the host allows one) or be skipped
saying why, never fail, so that an ordinary account's run cannot break
unseen. The user is nobody, with no groups; the build and source folders
must be readable by all. Run as an ordinary user, this is skipped (exit 77):
that run is itself the check.

usage: privileged_as_user_test.py <build folder>
"""
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

build = sys.argv[1]
if os.geteuid() != 0:
    print("skipped: it becomes an ordinary user, which needs root; this account's own run of the tests checks it")
    sys.exit(77)
user = pwd.getpwnam("nobody")

shown = json.loads(subprocess.run(["ctest", "--show-only=json-v1", "-L", "^privileged$"],
                                  cwd=build, capture_output=True, check=True).stdout)
tests = {t["name"]: t for t in shown["tests"]}
names = sorted(tests)
# A label lost on the way (a renamed case, a changed registration) must not
# pass as a check of nothing.
failures = [] if names else ["no test of this build is labelled privileged"]

home = tempfile.mkdtemp(prefix="talvo-ordinary-")
os.chmod(home, 0o755)
os.chown(home, user.pw_uid, user.pw_gid)
try:
    unreadable = subprocess.run(["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--clear-groups",
                                 "test", "-r", build, "-a", "-x", build], capture_output=True).returncode
    if unreadable:
        print("skipped: the build folder " + build + " cannot be read by an ordinary user")
        sys.exit(77)
    for name in names:
        t = tests[name]
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "USER": user.pw_name,
               "LOGNAME": user.pw_name, "XDG_DATA_HOME": home + "/.local/share", "XDG_CONFIG_HOME": home + "/.config",
               "XDG_CACHE_HOME": home + "/.cache", "XDG_STATE_HOME": home + "/.local/state"}
        env.update(v.split("=", 1) for v in props.get("ENVIRONMENT", []))
        os.makedirs(env["XDG_DATA_HOME"], exist_ok=True)
        for folder in (home + "/.local", env["XDG_DATA_HOME"]):
            os.chown(folder, user.pw_uid, user.pw_gid)
        try:
            p = subprocess.run(["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--clear-groups",
                                "--"] + t["command"], cwd=props.get("WORKING_DIRECTORY", build), env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=props.get("TIMEOUT", 600))
            out, rc = p.stdout.decode(errors="replace"), p.returncode
        except subprocess.TimeoutExpired:
            out, rc = "", "timed out"
        skips = [re.compile(r) for r in props.get("SKIP_REGULAR_EXPRESSION", [])]
        if rc == props.get("SKIP_RETURN_CODE") or any(r.search(out) for r in skips):
            print("skipped as an ordinary user: " + name)
        elif rc == 0:
            print("passed as an ordinary user: " + name)
        else:
            print(out[-3000:])
            failures.append("%s: status %s as an ordinary user" % (name, rc))
        for line in out.splitlines():
            if line.startswith("skipped: ") or " ... skipped " in line:
                print("  " + line)
finally:
    shutil.rmtree(home, ignore_errors=True)
for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)

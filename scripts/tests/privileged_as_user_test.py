#!/usr/bin/env python3
"""The tests that need a privilege or take another path for root (those of
the CTest label "privileged", set where each is registered), run as root
(as CI runs), once more as an ordinary user: each must pass with what that
user can do (a user namespace where the host allows one) or be skipped
saying why, never fail, so that an ordinary account's run cannot break
unseen. The user is nobody, with no groups, in the environment a login
gives (Debian's login PATH, a home of its own): of root's environment only
what the test's own ENVIRONMENT property sets, so that a test that finds a
tool only on root's PATH (/usr/sbin) or reads root's variables fails here.
The build and source folders must be readable by all. Run as an ordinary
user, this is skipped (exit 77): that run is itself the check.

usage: privileged_as_user_test.py <build folder>
"""
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile

build = sys.argv[1]
user = pwd.getpwnam("nobody")
# What /etc/login.defs gives an ordinary account on Debian.
LOGIN_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"


def privileged_tests(build):
    """The tests labelled privileged, as ctest lists them. ctest lists them
    from a copy of the build's test files: a listing starts ctest's log of a
    run anew, in the very file (Testing/Temporary/LastTest.log.tmp) where
    the ctest running this check as one of its tests writes its log, which
    the test command reads for why tests were skipped. The working folders
    ctest gives the tests of each folder are the build's again."""
    copy = tempfile.mkdtemp(prefix="talvo-test-list-")
    try:
        for folder, subfolders, files in os.walk(build):
            subfolders[:] = [f for f in subfolders if f != "Testing"]
            if "CTestTestfile.cmake" in files:
                into = os.path.join(copy, os.path.relpath(folder, build))
                os.makedirs(into, exist_ok=True)
                shutil.copy(os.path.join(folder, "CTestTestfile.cmake"), into)
        shown = json.loads(subprocess.run(["ctest", "--show-only=json-v1", "-L", "^privileged$"],
                                          cwd=copy, capture_output=True, check=True).stdout)
    finally:
        shutil.rmtree(copy, ignore_errors=True)
    for t in shown["tests"]:
        for p in t.get("properties", []):
            if p["name"] == "WORKING_DIRECTORY" and (p["value"] + "/").startswith(copy + "/"):
                p["value"] = build + p["value"][len(copy):]
    return shown


shown = privileged_tests(os.path.abspath(build))
tests = {t["name"]: t for t in shown["tests"]}
names = sorted(tests)
# A label lost on the way (a renamed case, a changed registration) must not
# pass as a check of nothing.
failures = [] if names else ["no test of this build is labelled privileged"]
if os.geteuid() != 0:
    # Becoming nobody needs root: a user namespace of an account's own maps
    # that account alone. Its own run of the tests is the ordinary user's.
    if failures:
        print("FAIL " + failures[0])
        sys.exit(1)
    print("skipped: it becomes an ordinary user, which needs root; this account's own run of the tests checks it")
    sys.exit(77)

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
        # What a login gives, and the scratch home ctest gives every test
        # (cmake/scratch_home.cmake.in), here one of nobody's.
        env = {"PATH": LOGIN_PATH, "HOME": home, "USER": user.pw_name, "LOGNAME": user.pw_name,
               "XDG_DATA_HOME": home + "/.local/share", "XDG_CONFIG_HOME": home + "/.config",
               "XDG_CACHE_HOME": home + "/.cache", "XDG_STATE_HOME": home + "/.local/state",
               "TEST_TMPDIR": home + "/tmp"}
        env.update(v.split("=", 1) for v in props.get("ENVIRONMENT", []))
        for folder in (home + "/.local", home + "/.local/share", home + "/tmp"):
            os.makedirs(folder, exist_ok=True)
            os.chown(folder, user.pw_uid, user.pw_gid)
        # A session of its own: at its time limit the whole case is
        # killed, not only its first process (whose children would keep
        # its output open).
        p = subprocess.Popen(["setpriv", "--reuid", str(user.pw_uid), "--regid", str(user.pw_gid), "--clear-groups",
                              "--"] + t["command"], cwd=props.get("WORKING_DIRECTORY", build), env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            out, _ = p.communicate(timeout=props.get("TIMEOUT", 600))
            rc = p.returncode
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            try:
                out, _ = p.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                out = b""
            p.wait()
            rc = "timed out"
        out = out.decode(errors="replace")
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

#!/usr/bin/env python3
"""A lifted guest whose standard output and error are pipes the reader
closed: the run must end with the guest's own exit code, not SIGPIPE.
WriteFile on a pipe whose reading end is closed fails with ERROR_NO_DATA
(232) on Windows, and w32pipe exits with that last error. Its second run
ends in DebugBreak: status 3 and a crash report in the data folder,
although standard error is gone.
usage: closed_pipe_test.py launcher module exe"""
import glob
import os
import subprocess
import sys
import tempfile

launcher, module, exe = sys.argv[1:4]
failures = []
for args, want_status in (([], 232), (["--", "crash"], 3)):
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, XDG_DATA_HOME=data)
        # restore_signals (the default) gives the launcher SIGPIPE's default
        # action, as a shell's pipeline would.
        p = subprocess.Popen([launcher, "--module", module, "--exe", exe] + args,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        head = p.stdout.read(10)
        p.stdout.close()
        p.stderr.close()
        status = p.wait()
        label = " ".join(args) or "plain"
        if head != b"a line the":
            failures.append(f"{label}: first bytes {head!r}")
        if status != want_status:
            failures.append(f"{label}: status {status} (negative: killed by that signal), want {want_status}")
        reports = glob.glob(os.path.join(data, "w32pipe", "crashes", "crash-*.txt"))
        if want_status == 3:
            text = open(reports[0]).read() if len(reports) == 1 else ""
            if "DebugBreak" not in text:
                failures.append(f"{label}: crash reports {reports}, want one naming DebugBreak")
        elif reports:
            failures.append(f"{label}: unexpected crash report {reports}")
for f in failures:
    print(f)
sys.exit(1 if failures else 0)

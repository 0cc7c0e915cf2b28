#!/usr/bin/env python3
"""Threads made and ended by the thousand leave nothing of the host behind.
The lifted guest w32churn runs a first round of threads, then a longer
second one; after each it waits on standard input while this script samples
the host process: its mappings (/proc/PID/maps), address space (VmSize) and
threads. What the second round's threads held must have gone with them
(each kept a 16 MiB signal stack mapped once: 2,000 threads, 31 GiB).
usage: thread_churn_test.py launcher module exe"""
import os
import subprocess
import sys
import tempfile
import time

launcher, module, exe = sys.argv[1:4]
THREADS = 2000


def sample(pid):
    with open(f"/proc/{pid}/maps") as f:
        maps = sum(1 for _ in f)
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return {"mappings": maps, "VmSize kB": int(status["VmSize"][0]), "threads": int(status["Threads"][0])}


def settled(pid, threads):
    # A guest thread is waited for before its host thread has quite ended.
    deadline = time.monotonic() + 30
    s = sample(pid)
    while s["threads"] > threads and time.monotonic() < deadline:
        time.sleep(0.05)
        s = sample(pid)
    return s


failures = []
with tempfile.TemporaryDirectory() as data:
    env = dict(os.environ, XDG_DATA_HOME=data)
    p = subprocess.Popen([launcher, "--module", module, "--exe", exe, "--", str(THREADS)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out = []
    samples = []
    for want in ("round 1\n", "round 2\n"):
        while True:
            line = p.stdout.readline().decode()
            out.append(line)
            if line in (want, ""):
                break
        if line != want:
            break
        samples.append(settled(p.pid, samples[0]["threads"] if samples else 1 << 30))
        p.stdin.write(b"\n")
        p.stdin.flush()
    rest, err = p.communicate(timeout=300)
    out.append(rest.decode())
    status = p.returncode
text = "".join(out)
want_text = "first round wrong=0\nround 1\nsecond round wrong=0\nround 2\n"
if status != 0 or text != want_text:
    failures.append(f"status {status}, output {text!r} (want {want_text!r}); standard error:\n{err.decode()}")
if len(samples) == 2:
    first, second = samples
    print(f"after the first round: {first}\nafter {THREADS} more threads: {second}")
    limits = {"mappings": 32, "VmSize kB": 1 << 20, "threads": 0}
    if os.environ.get("TALVO_EMULATED"):
        # Under qemu-user the emulator's own address space grows with the
        # threads it has run (1.4 GiB over 2,000 here, the mappings flat);
        # the count of mappings still shows a stack left behind.
        del limits["VmSize kB"]
    for key, limit in limits.items():
        if second[key] - first[key] > limit:
            failures.append(f"{key} grew by {second[key] - first[key]} over {THREADS} threads (at most {limit})")
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)

"""A long run of the lifted game must not grow: the peak resident memory of
"glgame bench N" (N frames as fast as they render) for a short and for a long
run, taken from the kernel's resource usage of each run (wait4), may differ by
little more than what the first frames of any run settle to. A leak of a frame's
worth of anything (textures, buffers, compiled shaders) grows the long run by
hundreds of frames of it.
argv: launcher module exe"""
import os
import subprocess
import sys
import tempfile

SHORT, LONG = 100, 400
LIMIT_KIB = 32 * 1024  # 300 frames: a leak of about 110 KiB a frame


def peak_kib(frames):
    cmd = [sys.argv[1], "--module", sys.argv[2], "--exe", sys.argv[3], "--", "bench", str(frames)]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(cmd, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)  # the run's own usage, not the sum of all children
        child.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace")
        if child.returncode != 0 or f"bench_frames={frames}" not in text:
            sys.exit(f"bench {frames}: exit {child.returncode}\n{text}\n{err.read().decode(errors='replace')[-3000:]}")
    return usage.ru_maxrss


short, long_ = peak_kib(SHORT), peak_kib(LONG)
print(f"peak resident memory: {short} KiB after {SHORT} frames, {long_} KiB after {LONG}")
if long_ - short > LIMIT_KIB:
    sys.exit(f"{LONG - SHORT} more frames grew the game by {long_ - short} KiB (at most {LIMIT_KIB})")

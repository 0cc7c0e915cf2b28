"""Helpers of the setup's command-line tests: the processes of a step, and
running Orindel without the right to override file modes."""
import os
import time

# Root gives up the capabilities that override file modes, so that a mode
# refuses it as it refuses any user (rather than becoming another user, who
# might not reach the build folder at all).
_CAPS = "-dac_override,-dac_read_search,-fowner"
BOUND = ["setpriv", "--inh-caps=" + _CAPS, "--bounding-set=" + _CAPS] if os.getuid() == 0 else []


def process_tree(root):
    """The live descendants of root as (pid, start time, command name)."""
    procs = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text[text.rindex(")") + 2:].split()
        if fields[0] != "Z":
            procs[int(pid)] = (int(fields[1]), fields[19], name)
    found, todo = set(), [root]
    while todo:
        parent = todo.pop()
        for pid, (ppid, start, name) in procs.items():
            if ppid == parent and (pid, start, name) not in found:
                found.add((pid, start, name))
                todo.append(pid)
    return found


def alive(procs):
    """Which of procs (as process_tree gives them) still run."""
    left = set()
    for pid, start, name in procs:
        try:
            with open(f"/proc/{pid}/stat") as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        if fields[0] != "Z" and fields[19] == start:
            left.add((pid, start, name))
    return left


def poll(what, bound=60):
    """what() once it is true, polled up to a bound that only ends a hang."""
    for _ in range(bound * 10):
        result = what()
        if result:
            return result
        time.sleep(0.1)
    return what()

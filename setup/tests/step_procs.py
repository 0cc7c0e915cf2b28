"""Helpers of the setup's command-line tests: the processes of a step, and
running Orindel without the right to override file modes."""
import os
import signal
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


def _stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    return text[text.rindex(")") + 2:].split()


def session_procs(sid):
    """The live processes of the session sid as (pid, start time, command name)."""
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        fields = _stat_fields(pid)
        if fields and fields[0] != "Z" and fields[3] == str(sid):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            found.add((int(pid), fields[19], name))
    return found


def kill_session(sid):
    """A power cut of a whole session: every process of it stopped first,
    those it starts meanwhile too, until all stand still, so that none sees
    another end; then all killed with -9. What it killed, as session_procs
    gives it."""
    stopped = set()
    still = False
    for _ in range(10000):
        new = session_procs(sid) - stopped
        # Done once a look made after all stood still finds none new: a
        # process seen stopped may have ended a fork just before, its child
        # showing only in the next look.
        if not new and still:
            break
        for pid, _, _ in new:
            try:
                os.kill(pid, signal.SIGSTOP)
            except ProcessLookupError:
                pass
        stopped |= new
        # A process stops some time after its signal; one still running may
        # start another meanwhile.
        still = not [pid for pid, _, _ in stopped if (_stat_fields(pid) or ["T"])[0] not in ("T", "t", "Z", "X")]
        time.sleep(0.01)
    for pid, _, _ in alive(stopped):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return stopped


def mentioning(text):
    """The live processes other than this one whose command line mentions
    text, as (pid, command line)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        fields = _stat_fields(pid)
        if text in cmdline and fields and fields[0] != "Z":
            found.append((int(pid), cmdline))
    return found

"""Runs the lifted registry guest regsave.exe (with its DLL regsave_dll.dll)
through the launcher.
  lazy:     a game setting 300 values one call each: the registry file is
            replaced a few times at most (a rename over it each time, seen
            with inotify), not once a value, and every value is in it after
            the game ends by ExitProcess, by the return of its entry point
            (its main thread's ExitThread), by a crash report or by
            TerminateProcess of itself; a value a DLL sets at its
            DLL_PROCESS_DETACH is saved too; a second run of changes is
            saved while the game runs on, and a run that goes on is saved
            while it goes on;
  noaccess: values set from buffers the game may not read whole are refused
            with ERROR_NOACCESS and store nothing;
  limits:   the account's limits: a stack of 128, 64 and 32 KiB, no new
            threads (the settings saved all the same) and no descriptors
            left at the registry's first read (read again once there are);
  locked:   another copy of the game, stopped while it holds the registry's
            lock, or its queue for the lock: no registry call waits for it,
            RegFlushKey and the end of the process only a bounded while, and
            the changes this copy could not save are taken in by the next
            start;
  nochmod:  a disk that cannot set a file's permissions (run with DATA_DISK
            a FAT image, tests/disks/on_disk.sh): every save works, with
            one warning;
  readonly: the data folder's disk (a tmpfs of a mount namespace of its
            own, root's) remounted read-only in the middle of a run, then writable
            again: RegFlushKey fails while it is read-only, and saves after;
  gone:     the registry file removed in the middle of a run, after the game
            saved a value, and again after it saved the next: each later
            save writes every value saved before, not only the ones set
            since (the game's defaults are not what a file gone for a
            moment held);
  unmounted: the data disk (DATA_DISK, tests/disks/on_disk.sh) unmounted
            lazily in the middle of a run, as a removable or network disk
            goes away, with the data folder below its mount point and then
            with the data folder the mount point itself: later saves fail,
            with one warning naming the folder, and nothing is made in the
            empty mount point; mounted again, the disk holds what was saved
            before; a game that ends while it is away says which registry
            changes were not kept;
  remount:  so too, then another disk mounted in its place (refused:
            nothing is written on it), then the same disk again under
            another device number: the saves resume, with what was set
            while it was away;
  held:     a save held in the middle of its write (a preloaded library,
            REGSAVE_GATE_LIB): the game's sets and queries go on meanwhile;
  full:     the disk full from the start, full at the end (SIGTERM), and
            read-only, writable, read-only again: a warning each period of
            failing saves, and one line at the end of what was not kept.
The data folder is made under DATA_DISK when that is set.
usage: run_regsave.py launcher module exe
       lazy|noaccess|limits|locked|nochmod|readonly|gone|unmounted|remount|held|full"""
import ctypes
import glob
import os
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

IN_NONBLOCK, IN_MOVED_FROM, IN_MOVED_TO, IN_Q_OVERFLOW = 0o4000, 0x40, 0x80, 0x4000
libc = ctypes.CDLL('libc.so.6', use_errno=True)
launcher, module, exe, what = sys.argv[1:5]
failures = []


def reachable_by_all(work):
    """Copies the launcher, the libraries of the build it loads, the module,
    the game and its DLLs to a folder every user may enter, and points the
    programs at them: the build folder may be in a home only its owner may
    enter, where another user cannot start the launcher."""
    global launcher, module, exe
    folder = os.path.join(work, 'programs')
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    libs = set()
    for f in (launcher, module):
        out = subprocess.run(['ldd', f], stdout=subprocess.PIPE, check=True).stdout.decode()
        for line in out.splitlines():
            lib = line.split('=>')[-1].split('(')[0].strip()
            if lib.startswith('/') and not lib.startswith(('/lib', '/usr/', '/opt/')):
                libs.add(lib)
    for f in sorted(libs) + [launcher, module, exe] + glob.glob(os.path.join(os.path.dirname(exe), '*.dll')):
        shutil.copy2(f, folder)
    # Before the build's own run path, which names the folders the user
    # cannot enter.
    os.environ['LD_LIBRARY_PATH'] = folder
    launcher, module, exe = (os.path.join(folder, os.path.basename(f)) for f in (launcher, module, exe))
    # The sanitizers' reports (the sanitized build) are written where that
    # user can, and moved to the build's own folder for them at the end.
    for var in ('ASAN_OPTIONS', 'UBSAN_OPTIONS'):
        logs = os.path.join(work, 'sanitizer-logs', var)
        options = os.environ.get(var, '').split(':')
        for i, option in enumerate(options):
            if option.startswith('log_path='):
                path = option[len('log_path='):]
                os.makedirs(logs)
                os.chmod(os.path.dirname(logs), 0o755)
                os.chmod(logs, 0o1777)
                report_folders[logs] = os.path.dirname(path)
                options[i] = 'log_path=' + os.path.join(logs, os.path.basename(path))
        if var in os.environ:
            os.environ[var] = ':'.join(options)


# Folders of sanitizer reports written by another user, and where the
# build keeps them.
report_folders = {}


def keep_reports():
    for logs, home in report_folders.items():
        for f in glob.glob(os.path.join(logs, '*')):
            shutil.copy(f, home)


def command(*args, name='regsave'):
    return [launcher, '--module', module, '--exe', exe, '--name', name, '--dll', 'regsave_dll.dll', '--'] + list(args)


def run(home, *args, limits=None, timeout=120):
    """Runs the guest; limits (a function) runs in the child before the launcher starts."""
    env = dict(os.environ, XDG_DATA_HOME=home)
    try:
        p = subprocess.run(command(*args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                           preexec_fn=limits)
    except subprocess.TimeoutExpired as e:
        return 'timeout', (e.stdout or b'').decode(errors='replace'), (e.stderr or b'').decode(errors='replace')
    return p.returncode, p.stdout.decode(errors='replace'), p.stderr.decode(errors='replace')


def expect(home, args, code, out, **kw):
    """The guest's exit and output as given; its standard error."""
    got_code, got_out, err = run(home, *args, **kw)
    if (got_code, got_out) != (code, out):
        failures.append('%s: exit %s, printed %r; want exit %d, %r; its standard error:\n%s' %
                        (' '.join(args), got_code, got_out, code, out, err))
    return err


def start(home, *args):
    """The guest started, its standard output a pipe; killed after 120 s."""
    p = subprocess.Popen(command(*args), env=dict(os.environ, XDG_DATA_HOME=home), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    killer = threading.Timer(120, p.kill)
    killer.daemon = True
    killer.start()
    return p


def registry(home, name='regsave'):
    try:
        with open(os.path.join(home, name, 'registry.txt'), 'rb') as f:
            return f.read().decode(errors='replace')
    except FileNotFoundError:
        return ''


def dword_line(name, v):
    return '\n%s\t4\t%s\n' % (name, struct.pack('<I', v).hex())


def watch_saves(home, events=IN_MOVED_TO):
    """Makes the game's data folder and watches the renames onto its files;
    None (a failure noted) when inotify refuses."""
    data = os.path.join(home, 'regsave')
    os.makedirs(data)
    fd = libc.inotify_init1(IN_NONBLOCK)
    if fd < 0 or libc.inotify_add_watch(fd, data.encode(), events) < 0:
        failures.append('inotify: error %d' % ctypes.get_errno())
        return None
    return fd


def replacements(fd):
    """Renames over registry.txt since the watch began (a large number when
    events were lost)."""
    count, data = 0, b''
    while True:
        try:
            data += os.read(fd, 65536)
        except BlockingIOError:
            break
    at = 0
    while at + 16 <= len(data):
        _, mask, _, length = struct.unpack_from('iIII', data, at)
        name = data[at + 16:at + 16 + length].rstrip(b'\0')
        at += 16 + length
        if mask & IN_Q_OVERFLOW:
            return 1 << 30
        if mask & IN_MOVED_TO and name == b'registry.txt':
            count += 1
    return count


def lazy(work):
    home = os.path.join(work, 'exit')
    # The moves from the temporary names too: inotify coalesces like events
    # that follow each other unread.
    fd = watch_saves(home, IN_MOVED_FROM | IN_MOVED_TO)
    if fd is None:
        return
    expect(home, ['set', '300', 'exit'], 0, 'set errors=0\n')
    n = replacements(fd)
    os.close(fd)
    # Windows writes its registry lazily (RegFlushKey): a run of settings
    # costs about one save, not one a value.
    if not 1 <= n <= 10:
        failures.append('300 values set one call each replaced the registry file %d times' % n)
    expect(home, ['check', '300'], 0, 'values=300\n')
    for end, code in (('thread', 0), ('crash', 3), ('terminate', 0), ('detach', 0)):
        home = os.path.join(work, end)
        expect(home, ['set', '300', end], code, 'set errors=0\n')
        expect(home, ['check', '300'], 0, 'values=300\n')
    # The exit flush comes after the DLLs' detach calls.
    expect(os.path.join(work, 'detach'), ['query', 'detached'], 0, 'detached=1\n')
    expect(os.path.join(work, 'exit'), ['query', 'detached'], 0, 'detached=missing\n')
    second_run(os.path.join(work, 'runs'))
    run_that_goes_on(os.path.join(work, 'steady'))


def second_run(home):
    """Two runs of changes 1.5 s apart: the second is on disk while the game
    still runs. The game waits 30 s after it (killed once the values are
    seen): the check waits as long as the game runs, not a time of its own,
    which a slow disk under load outlasts. It reads the file only once a
    save has put it in place (a rename over it, seen with inotify): fusefat
    renames over a file in two steps, and a read between them found no file
    and made the game's next save lose the first run."""
    fd = watch_saves(home)
    if fd is None:
        return
    p = start(home, 'runs', '10')
    lines = [p.stdout.readline().decode(errors='replace') for _ in range(2)]
    want = (dword_line('a9', 9), dword_line('b9', 9))
    text = ''
    while not all(w in text for w in want) and p.poll() is None:
        select.select([fd], [], [], 0.2)
        if replacements(fd):
            text = registry(home)
    os.close(fd)
    missing = [w.split('\t')[0].strip() for w in want if w not in text]
    running = p.poll() is None
    p.kill()
    p.wait()
    if lines != ['run 1 set, errors=0\n', 'run 2 set, errors=0\n'] or missing or not running:
        failures.append('runs: printed %r; not on disk while the game ran: %s; the game %s' %
                        (lines, ', '.join(missing) or 'none',
                         'still ran' if running else 'had ended (exit %s)' % p.returncode))


def run_that_goes_on(home):
    """A set every 100 ms, on and on: the registry's saving thread saves the
    run while it goes on (at most a second after its first change), not
    only once it stops (watched with inotify). The game is killed once the
    save is seen. It sets 300 values, 30 s at the least: a run that ends
    with no save before is the fault, named as such, well inside the test's
    time."""
    fd = watch_saves(home)
    if fd is None:
        return
    sets = 300
    p = start(home, 'steady', str(sets))
    began, saved, out = False, False, b''
    while not saved:
        ready, _, _ = select.select([p.stdout, fd], [], [])
        # The game's lines first: a save is counted once its run began.
        if p.stdout in ready:
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
            began = b'first set\n' in out
        if fd in ready and replacements(fd) and began and b'last set' not in out:
            saved = True
    os.close(fd)
    p.kill()
    p.wait()
    if not saved:
        failures.append('steady: no save while the game set %d values one every 100 ms (%s); it printed %r'
                        % (sets, 'it ended' if b'last set' in out else 'killed after 120 s', out))
    elif out != b'first set\n':
        failures.append('steady: printed %r' % out)


def noaccess(work):
    # RegSetValueExA of a buffer the caller may not read: ERROR_NOACCESS
    # (998), and the value is not set (Windows docs).
    expect(os.path.join(work, 'noaccess'), ['noaccess'], 0,
           'across into reserved=998\nstored=0\nall committed=0\nstored=1\n'
           'no access page=998\nstored=0\nnull buffer=998\nstored=0\n')


def limits(work):
    # A small stack (ulimit -s): the runtime's own threads (the registry's
    # saving thread, which saves while this run goes on, the one that takes
    # the end signals) have stacks of their own size. Under qemu-user a
    # thread left at the default stack runs at 64 and 32 KiB all the same,
    # so those cases could not fail there.
    stacks = (128, 64, 32)
    if os.environ.get('TALVO_EMULATED'):
        stacks = (128,)
        print('skipped: stacks of 64 and 32 KiB: under the emulator a thread without a stack of its own size '
              'does not run out of it')
    for kib in stacks:
        home = os.path.join(work, 'stack%d' % kib)
        stack = lambda: resource.setrlimit(resource.RLIMIT_STACK, (kib << 10, kib << 10))
        expect(home, ['steady'], 0, 'first set\nlast set, errors=0\n', limits=stack)
        expect(home, ['query', 's29'], 0, 's29=29\n')

    # No new thread (ulimit -u): the saving thread cannot start; one warning,
    # and every value is saved all the same. The limit binds no process of
    # root's: root runs the game as nobody, from copies nobody can reach.
    home = os.path.join(work, 'nproc')
    os.makedirs(home)
    if os.geteuid() == 0:
        os.chmod(work, 0o755)
        os.chown(home, 65534, 65534)

    def as_nobody():
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

    def no_threads():
        as_nobody()
        resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
    if os.environ.get('TALVO_EMULATED'):
        # qemu-user starts a thread of its own before the game runs, so
        # there it ends at once ("qemu_thread_create: Resource temporarily
        # unavailable").
        print('skipped: no threads: the emulator itself needs a thread')
    else:
        if os.geteuid() == 0:
            reachable_by_all(work)
        err = expect(home, ['set', '300', 'exit'], 0, 'set errors=0\n', limits=no_threads)
        if err.count("the registry's saving thread cannot be started") != 1:
            failures.append('no threads: not one warning; its standard error:\n' + err)
        expect(home, ['check', '300'], 0, 'values=300\n', limits=as_nobody)

    # No descriptor left at the registry's first read (ulimit -n 64, every
    # one taken by the game's files): not a damaged file. RegFlushKey says
    # the save failed (ERROR_TOO_MANY_OPEN_FILES); once the files are
    # closed the file is read, the values saved beside what it held.
    home = os.path.join(work, 'nofile')
    os.makedirs(os.path.join(home, 'regsave'))
    with open(os.path.join(home, 'regsave', 'registry.txt'), 'w') as f:
        f.write('[hkcu\\software\\regsave]' + dword_line('keep', 7))
    files = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
    expect(home, ['crowd'], 0, 'crowded=1\nset while crowded=0\nflush while crowded=4\nset after=0\n'
           'flush after=0\nkeep=7\n', limits=files)
    expect(home, ['check', '2'], 0, 'values=2\n')
    expect(home, ['query', 'keep'], 0, 'keep=7\n')


HOLDER = """
import fcntl, os, signal, sys
f = open(sys.argv[1], 'a')
fcntl.flock(f, fcntl.LOCK_EX)
print('held', flush=True)
os.kill(os.getpid(), signal.SIGSTOP)
"""


def run_to_end(home, *args, timeout=60):
    """Runs the guest: its exit status, output, standard error, and the
    seconds from its last output to its end."""
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen(command(*args), env=dict(os.environ, XDG_DATA_HOME=home), stdout=subprocess.PIPE,
                             stderr=err)
        out, last, end = b'', time.monotonic(), time.monotonic() + timeout
        while time.monotonic() < end:
            ready, _, _ = select.select([p.stdout], [], [], 0.05)
            if not ready:
                continue
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                break
            out, last = out + chunk, time.monotonic()
        try:
            code = p.wait(max(end - time.monotonic(), 0.1))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            code = 'timeout'
        ended = time.monotonic()
        err.seek(0)
        return code, out.decode(errors='replace'), err.read().decode(errors='replace'), ended - last


def locked(work):
    # Another copy of the game stopped (Ctrl-Z) in the middle of its save,
    # holding the lock; or while it waits in turn for the lock, holding the
    # queue, which every save takes first. The game sets 40 values, or one
    # and flushes 300 ms later, while its saving thread's save (due 200 ms
    # after the set) waits for the lock: RegFlushKey waits for that save,
    # but not a second again after it.
    for held, n, pause in (('lock', 40, 0), ('queue', 40, 0), ('lock', 1, 300)):
        home = os.path.join(work, '%s-%d' % (held, n))
        data = os.path.join(home, 'regsave')
        os.makedirs(data)
        old = '[hkcu\\software\\regsave]' + dword_line('keep', 7)
        with open(os.path.join(data, 'registry.txt'), 'w') as f:
            f.write(old)
        holder = subprocess.Popen([sys.executable, '-c', HOLDER, os.path.join(data, '.registry.txt.' + held)],
                                  stdout=subprocess.PIPE)
        try:
            if holder.stdout.readline() != b'held\n':
                failures.append('the holder of the %s did not start' % held)
                continue
            # No set or query waits while the saving thread waits for the
            # lock; RegFlushKey answers ERROR_LOCK_VIOLATION after its wait
            # of a second; the process ends after a bounded wait (2 s), with
            # one warning naming where its changes wait.
            code, out, err, tail = run_to_end(home, 'locked', str(n), str(pause))
            want = 'flush=33\nset errors=0\nslow calls=0\nslow flush=0\n'
            left = glob.glob(os.path.join(data, 'registry.txt.unsaved.*'))
            if (code, out) != (0, want) or tail > 3.5:
                failures.append('%s held, %d set, flushed %d ms later: exit %s, printed %r, ended %.1f s after its '
                                'last line; want exit 0, %r, within 3.5 s; its standard error:\n%s'
                                % (held, n, pause, code, out, tail, want, err))
            elif err.count('the changes not saved are kept in') != 1 or len(left) != 1 or registry(home) != old:
                failures.append('%s held: kept in %r, registry %r; its standard error:\n%s'
                                % (held, left, registry(home), err))
        finally:
            holder.kill()
            holder.wait()
        # The next start takes the changes in and saves them.
        expect(home, ['check', str(n)], 0, 'values=%d\n' % n)
        text = registry(home)
        left = glob.glob(os.path.join(data, 'registry.txt.unsaved.*'))
        if dword_line('v%d' % (n - 1), n - 1) not in text or dword_line('keep', 7) not in text or left:
            failures.append('after the %s: registry %r, left %r' % (held, text, left))


def nochmod(work):
    """The first save makes the file; every later one gives its new file the
    old one's permissions, which this disk cannot (fusefat: ENOSYS). The
    first run makes only the key, so that each flush of the second changes
    the file (a value set as it was saves nothing): one warning for four
    saves."""
    home = os.path.join(work, 'nochmod')
    expect(home, ['query', 'v0'], 0, 'v0=missing\n')
    if '[hkcu\\software\\regsave]' not in registry(home):
        failures.append('nochmod: the first run made no registry file: %r' % registry(home))
    # RegFlushKey: ERROR_SUCCESS for every save (Windows docs: "If the
    # function succeeds, the return value is ERROR_SUCCESS").
    err = expect(home, ['flush', '4'], 0, 'flush 0=0\nflush 1=0\nflush 2=0\nflush 3=0\n')
    if err.count('cannot set a file\'s permissions') != 1:
        failures.append('nochmod: not one warning about the permissions; its standard error:\n' + err)
    expect(home, ['check', '4'], 0, 'values=4\n')
    left = glob.glob(os.path.join(home, 'regsave', 'registry.txt.*'))
    if left:
        failures.append('nochmod: left beside the registry: %r' % left)


def in_mount_namespace(work):
    """Runs this test again in a mount namespace of root's own (once: the
    second time it returns), for disks of its own; or skips saying why."""
    if os.environ.get('REGSAVE_NS') == '1':
        return
    # An ordinary user's namespace would do for the mounts, but there every
    # folder above the data folder is another user's (the kernel's overflow
    # uid), and the launcher rightly refuses the data folder.
    if os.geteuid() != 0:
        print('skipped: %s: the launcher refuses every data folder seen from an ordinary user\'s namespace '
              '(root\'s folders above it are another user\'s there); root runs it' % what)
        sys.exit(77)
    ns = ['unshare', '--mount']
    if subprocess.run(ns + ['true'], stderr=subprocess.DEVNULL).returncode != 0:
        print('skipped: %s: a disk of its own needs a mount namespace (unshare --mount), which this host refuses'
              % what)
        sys.exit(77)
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(subprocess.run(ns + [sys.executable] + sys.argv, env=dict(os.environ, REGSAVE_NS='1')).returncode)


def fill(folder):
    """Fills the disk of folder: every block taken by one file."""
    fd = os.open(os.path.join(folder, 'filler'), os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    try:
        while os.write(fd, b'\0' * 4096):
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


def full(work):
    """The registry's last changes on a disk full or read-only (a small
    tmpfs of a mount namespace of its own): each period of failing saves is
    warned once (a save that works ends it), and the end of the process,
    whose own save fails too, says in one line that the registry changes
    since the last save were not kept, and the host's reason. Windows keeps
    registry changes in memory too: the sets' answers are right."""
    in_mount_namespace(work)
    disk = os.path.join(work, 'disk')
    os.makedirs(disk)
    subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=1m', 'regfull', disk], check=True)
    not_kept = 'the registry changes since the last save were not kept'
    try:
        # Full from the start.
        home = os.path.join(disk, 'start')
        os.makedirs(os.path.join(home, 'regsave'))
        fill(disk)
        err = expect(home, ['set', '300', 'exit'], 0, 'set errors=0\n')
        if (err.count('cannot be saved') != 1 or err.count(not_kept) != 1 or
                'No space left on device' not in err.split(not_kept)[-1]):
            failures.append('full from the start: not one warning and one line of what was not kept, with its '
                            'reason; its standard error:\n' + err)
        os.unlink(os.path.join(disk, 'filler'))

        # Full at the end: the game, which set values after the disk was
        # filled, ended by SIGTERM.
        home = os.path.join(disk, 'end')
        os.makedirs(home)
        with tempfile.TemporaryFile() as errf:
            p = subprocess.Popen(command('busy', '3000'), env=dict(os.environ, XDG_DATA_HOME=home),
                                 stdout=subprocess.PIPE, stderr=errf)
            killer = threading.Timer(120, p.kill)
            killer.daemon = True
            killer.start()
            while dword_line('v0', 0) not in registry(home) and p.poll() is None:
                time.sleep(0.05)
            # Filled while the game is stopped with no save under way: a
            # save that had its new file already would free the old one's
            # room, for the next save to take.
            temps = os.path.join(home, 'regsave', 'registry.txt.tmp.*')
            while True:
                os.kill(p.pid, signal.SIGSTOP)
                fill(disk)
                if not glob.glob(temps):
                    break
                os.kill(p.pid, signal.SIGCONT)
                while glob.glob(temps) and p.poll() is None:
                    time.sleep(0.01)
            # Its last count printed before, then two values set after.
            os.set_blocking(p.stdout.fileno(), False)
            printed = (p.stdout.read() or b'').split()
            os.set_blocking(p.stdout.fileno(), True)
            os.kill(p.pid, signal.SIGCONT)
            before = int(printed[-1]) if printed else 0
            while int(p.stdout.readline() or b'1000000') < before + 2:
                pass
            p.send_signal(signal.SIGTERM)
            p.wait()
            killer.cancel()
            errf.seek(0)
            err = errf.read().decode(errors='replace')
        if err.count(not_kept) != 1 or 'No space left on device' not in err.split(not_kept)[-1]:
            failures.append('full at the end (SIGTERM): exit %s, no line of what was not kept, with its reason; its '
                            'standard error:\n%s' % (p.returncode, err))
        if dword_line('v0', 0) not in registry(home):
            failures.append('full at the end: the registry saved before is not whole: %r' % registry(home))
        os.unlink(os.path.join(disk, 'filler'))

        # Read-only, writable, read-only again at the end: two periods of
        # failing saves, a warning each.
        home = os.path.join(disk, 'periods')
        p, killer = start_flushes(home, n=4)
        got = []
        for i, mount in enumerate((None, 'ro', 'rw', 'ro')):
            if mount:
                subprocess.run(['mount', '-o', 'remount,' + mount, disk], check=True)
            got.append(flush_once(p))
        out, err = p.communicate()
        killer.cancel()
        err = err.decode(errors='replace')
        subprocess.run(['mount', '-o', 'remount,rw', disk], check=True)
        # RegFlushKey on a read-only disk: ERROR_ACCESS_DENIED (5), as in
        # readonly.
        if (got != ['flush 0=0\n', 'flush 1=5\n', 'flush 2=0\n', 'flush 3=5\n'] or p.returncode != 0 or
                err.count('cannot be saved') != 2 or err.count(not_kept) != 1 or
                'Read-only file system' not in err.split(not_kept)[-1]):
            failures.append('read-only periods: printed %r, exit %s; want a warning each period and one line of '
                            'what was not kept; its standard error:\n%s' % (got, p.returncode, err))
        text = registry(home)
        if not all(dword_line('v%d' % i, i) in text for i in range(3)) or dword_line('v3', 3) in text:
            failures.append('read-only periods: the registry: %r' % text)
    finally:
        subprocess.run(['umount', '-l', disk])


def readonly(work):
    """A disk remounted read-only for a while: the flush in between answers
    ERROR_ACCESS_DENIED (5), the old file stays whole, and once the disk is
    writable again the next flush saves every change."""
    in_mount_namespace(work)
    disk = os.path.join(work, 'disk')
    os.makedirs(disk)
    subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=16m', 'regdisk', disk], check=True)
    try:
        home = os.path.join(disk, 'home')
        p, killer = start_flushes(home)
        got = []
        for i, mount in enumerate((None, 'ro', 'rw')):
            if mount:
                subprocess.run(['mount', '-o', 'remount,' + mount, disk], check=True)
            if i == 2 and dword_line('v1', 1) in registry(home):
                failures.append('readonly: the registry changed on a read-only disk')
            p.stdin.write(b'\n')
            p.stdin.flush()
            got.append(p.stdout.readline().decode(errors='replace'))
        out, err = p.communicate()
        killer.cancel()
        if got != ['flush 0=0\n', 'flush 1=5\n', 'flush 2=0\n'] or p.returncode != 0:
            failures.append('readonly: printed %r, exit %s; its standard error:\n%s' %
                            (got, p.returncode, err.decode(errors='replace')))
        text = registry(home)
        if not all(dword_line('v%d' % i, i) in text for i in range(3)):
            failures.append('readonly: the registry after the disk was writable again: %r' % text)
    finally:
        subprocess.run(['umount', '-l', disk])


def flush_once(p):
    """The game started by start_flushes flushes its next value: its answer."""
    p.stdin.write(b'\n')
    p.stdin.flush()
    return p.stdout.readline().decode(errors='replace')


def start_flushes(home, name='regsave', n=3):
    """The game flushing n values, one line of its input each; killed
    after two minutes whatever it does (the caller cancels the killer)."""
    p = subprocess.Popen(command('flush', str(n), name=name), env=dict(os.environ, XDG_DATA_HOME=home), stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    killer = threading.Timer(120, p.kill)
    killer.daemon = True
    killer.start()
    return p, killer


def gone(work):
    """The game flushes v0, v1, v2 one line of its input each; before the
    second and third the test removes registry.txt (as a user may, and as
    fusefat shows it for a moment while renaming over it). Every flush
    succeeds and the file then holds every value set so far."""
    home = os.path.join(work, 'gone')
    p, killer = start_flushes(home)
    got, held = [], []
    for i in range(3):
        if i:
            try:
                os.unlink(os.path.join(home, 'regsave', 'registry.txt'))
            except FileNotFoundError:
                failures.append('gone: flush %d made no registry file' % (i - 1))
        p.stdin.write(b'\n')
        p.stdin.flush()
        got.append(p.stdout.readline().decode(errors='replace'))
        text = registry(home)
        held.append([n for n in range(i + 1) if dword_line('v%d' % n, n) not in text])
    out, err = p.communicate()
    killer.cancel()
    if got != ['flush %d=0\n' % i for i in range(3)] or p.returncode != 0 or any(held):
        failures.append('gone: printed %r, exit %s; values missing from the file after each flush: %r; '
                        'its standard error:\n%s' % (got, p.returncode, held, err.decode(errors='replace')))
    expect(home, ['check', '3'], 0, 'values=3\n')


def mount_of(folder):
    """What is mounted at folder (the image, a loop device) and its file
    system type, or (None, None)."""
    found = (None, None)
    with open('/proc/self/mountinfo') as f:
        for line in f:
            fields = line.split()
            if fields[4] == os.path.realpath(folder):
                rest = fields[fields.index('-') + 1:]
                found = (rest[1], rest[0])
    return found


def holders(files):
    """The processes (FUSE daemons) that hold one of files open. Found by
    their open files, not their arguments: a FAT mount's source is the
    bare word fusefat, and fusefat rewrites its arguments and serves from
    / (a relative image path in them names nothing)."""
    files = {os.path.realpath(f) for f in files}
    found = []
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir('/proc/%s/fd' % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink('/proc/%s/fd/%s' % (pid, fd)) in files:
                    found.append(pid)
                    break
            except OSError:
                pass
    return found


DISK_IMAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'tests', 'disks',
                          'disk_image.sh')


def data_disk(what):
    """DATA_DISK, its image and kind; None (a failure noted) without them."""
    disk, image, kind = (os.environ.get(v) for v in ('DATA_DISK', 'DATA_DISK_IMAGE', 'DATA_DISK_TYPE'))
    if not (disk and image and kind):
        failures.append('%s: run it on a data disk (tests/disks/on_disk.sh ext4|exfat|fat)' % what)
        return None
    return disk, image, kind


def unmount_lazily(disk, fstype, p, killer):
    """Lazily, as a disk that goes away while files on it are open: what
    the game holds open keeps it alive, unseen. A FUSE disk through
    fusermount (its owner may, whoever that is), a disk of the kernel's
    through umount. Where this account may not, the game p is killed and
    the test skips, saying why."""
    lazy = ['fusermount', '-u', '-z', disk] if fstype.startswith('fuse') else ['umount', '-l', disk]
    gone = subprocess.run(lazy, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if gone.returncode == 0:
        return
    p.kill()
    p.communicate()
    killer.cancel()
    print('skipped: %s: this account may not unmount %s (%s): %s'
          % (what, disk, ' '.join(lazy), gone.stdout.decode(errors='replace').strip()))
    sys.exit(77)


def backing_file(loop):
    try:
        with open('/sys/block/%s/loop/backing_file' % os.path.basename(loop)) as f:
            return f.read().strip()
    except OSError:
        return None


def let_go(source, image):
    """Waits until the unmounted disk of image is let go (its FUSE daemon
    gone, its loop device freed): two mounts of one image would spoil it.
    A loop device freed and taken since by another test's disk is not
    this one's. False when it is not let go."""
    for _ in range(600):
        ours = source.startswith('/dev/loop') and backing_file(source) == os.path.realpath(image)
        # The daemon holds the image, or the loop device while it is ours.
        held = holders([image, source] if ours else [image])
        if not held and not ours:
            return True
        if ours and not held:
            subprocess.run([shutil.which('losetup') or '/usr/sbin/losetup', '-d', source],
                           stderr=subprocess.DEVNULL)
        time.sleep(0.1)
    return False


def mount_image(kind, image, folder):
    """Mounts image (of kind) at folder: None, or what the mount said."""
    mount = (['mount', '-o', 'loop', image, folder] if kind == 'ext4' else
             ['bash', DISK_IMAGE, 'mount', kind, image, folder])
    done = subprocess.run(mount, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return None if done.returncode == 0 else done.stdout.decode(errors='replace')


def unmount(folder):
    subprocess.run(['umount', folder] if os.path.ismount(folder) and mount_of(folder)[1].startswith('ext') else
                   ['bash', DISK_IMAGE, 'umount', folder], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_image(kind, image):
    """A new, empty image of kind: None, or what its making said."""
    if kind == 'ext4':
        made = subprocess.run(['truncate', '-s', '16M', image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if made.returncode == 0:
            mkfs = shutil.which('mkfs.ext4') or '/usr/sbin/mkfs.ext4'
            made = subprocess.run([mkfs, '-q', image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    else:
        made = subprocess.run(['bash', DISK_IMAGE, 'make', kind, image, '16'], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    return None if made.returncode == 0 else made.stdout.decode(errors='replace')


def unmounted(work):
    found = data_disk('unmounted')
    if not found:
        return
    disk, image, kind = found
    # Below the mount point (the data folder goes with it), and the mount
    # point itself (an empty folder is left in its place).
    for where, home, name in (('below', os.path.join(work, 'below'), 'regsave'),
                              ('at', os.path.dirname(disk), os.path.basename(disk))):
        data = os.path.join(home, name)
        source, fstype = mount_of(disk)
        if source is None:
            failures.append('unmounted %s: nothing is mounted at %s' % (where, disk))
            return
        p, killer = start_flushes(home, name)
        got = []
        for i in range(3):
            if i == 1:
                unmount_lazily(disk, fstype, p, killer)
            got.append(flush_once(p))
        out, err = p.communicate()
        killer.cancel()
        err = err.decode(errors='replace')
        # RegFlushKey on a drive that went away: ERROR_NOT_READY (System
        # Error Codes: 21, "The device is not ready."), Windows' answer for
        # a drive whose medium is gone: the NTSTATUS codes of a device
        # disconnected, a medium taken out and a volume dismounted
        # (STATUS_DEVICE_NOT_CONNECTED, STATUS_NO_MEDIA_IN_DEVICE,
        # STATUS_VOLUME_DISMOUNTED) all map to it.
        want = ['flush 0=0\n', 'flush 1=21\n', 'flush 2=21\n']
        # One warning naming the folder when it went, and one line at the
        # end: the registry changes since the last save were not kept.
        warnings = [line for line in err.splitlines() if 'warning' in line]
        if (got != want or p.returncode != 0 or len(warnings) != 2 or data not in warnings[0] or
                'the registry changes since the last save were not kept' not in warnings[1]):
            failures.append('unmounted %s: printed %r, exit %s; want %r, exit 0, one warning naming %s and one '
                            'saying what was not kept; its standard error:\n%s'
                            % (where, got, p.returncode, want, data, err))
        left = os.listdir(disk)
        if left:
            failures.append('unmounted %s: written in the empty mount point %s: %r' % (where, disk, left))
            subprocess.run(['rm', '-rf', '--one-file-system'] + [os.path.join(disk, f) for f in left])
        if not let_go(source, image):
            failures.append('unmounted %s: the unmounted disk (%s) is not let go' % (where, source))
            return
        refused = mount_image(kind, image, disk)
        if refused:
            failures.append('unmounted %s: the disk does not mount again: %s' % (where, refused))
            return
        text = registry(home, name)
        if dword_line('v0', 0) not in text or dword_line('v1', 1) in text:
            failures.append('unmounted %s: the registry on the disk mounted again: %r' % (where, text))


def remount(work):
    """The data disk (the data folder its mount point) unmounted lazily in
    the middle of a run, another, empty disk mounted in its place, then the
    same disk mounted again under another device number, as a network share
    or a USB disk comes back: the game flushes a value at each step. The
    other disk is refused (nothing is written on it); the same disk takes
    the saves again, with the value set while it was away."""
    found = data_disk('remount')
    if not found:
        return
    disk, image, kind = found
    home, name = os.path.dirname(disk), os.path.basename(disk)
    source, fstype = mount_of(disk)
    # Beside the disk, not on it.
    other = os.path.join(home, 'other.img')
    made = make_image(kind, other)
    if made:
        failures.append('remount: the other image cannot be made: %s' % made)
        return
    p, killer = start_flushes(home, name, 3)
    got = []

    def stop(why):
        p.kill()
        p.communicate()
        killer.cancel()
        failures.append('remount: ' + why)

    got.append(flush_once(p))
    first_dev = os.stat(disk).st_dev
    unmount_lazily(disk, fstype, p, killer)
    if not let_go(source, image):
        return stop('the unmounted disk (%s) is not let go' % source)
    refused = mount_image(kind, other, disk)
    if refused:
        return stop('the other disk does not mount: %s' % refused)
    empty = set(os.listdir(disk))  # lost+found of a new ext4 disk
    got.append(flush_once(p))
    on_other = sorted(set(os.listdir(disk)) - empty)
    other_source = mount_of(disk)[0]
    unmount(disk)
    if not let_go(other_source, other):
        return stop('the other disk (%s) is not let go' % other_source)
    # The same disk mounted again; where it comes back with its old device
    # number (the kernel gives the lowest free one), that number is given
    # to a disk of its own and the disk is mounted once more.
    mounts = []
    for attempt in range(5):
        refused = mount_image(kind, image, disk)
        if refused:
            return stop('the disk does not mount again: %s' % refused)
        if os.stat(disk).st_dev != first_dev:
            break
        again = mount_of(disk)[0]
        unmount(disk)
        spacer = os.path.join(home, 'spacer%d' % attempt)
        os.makedirs(spacer)
        refused = (None if let_go(again, image) else 'not let go') or make_image(kind, spacer + '.img') or mount_image(
            kind, spacer + '.img', spacer)
        if refused:
            return stop('a disk to hold the old device number cannot be had: %s' % refused)
        mounts.append(spacer)
    else:
        return stop('the disk comes back with its old device number every time; this test cannot tell')
    got.append(flush_once(p))
    out, err = p.communicate()
    killer.cancel()
    err = err.decode(errors='replace')
    text = registry(home, name)
    for folder in mounts:
        source = mount_of(folder)[0]
        unmount(folder)
        let_go(source, folder + '.img')
    # RegFlushKey while another disk is in the data folder's place:
    # ERROR_NOT_READY, as for a drive whose medium is gone (see unmounted).
    want = ['flush 0=0\n', 'flush 1=21\n', 'flush 2=0\n']
    gone = err.count('warning: the data folder')
    if got != want or p.returncode != 0 or gone != 1 or 'is back' not in err or 'not kept' in err:
        failures.append('remount: printed %r, exit %s; want %r, exit 0, one warning that the folder went, a line '
                        'saying it is back and nothing lost; its standard error:\n%s' % (got, p.returncode, want, err))
    if on_other:
        failures.append('remount: written on the other disk: %r' % on_other)
    missing = [i for i in range(3) if dword_line('v%d' % i, i) not in text]
    if missing:
        failures.append('remount: values missing from the registry on the disk mounted again: %r; it holds %r'
                        % (missing, text))


def held(work):
    """A save held in the middle of its write, as on a frozen or hung disk
    (the flush of its new file blocks in a preloaded library until the test
    lets it go): the game's sets and queries go on meanwhile, its counter
    of values read back advancing, and once the save goes on every value
    is saved. Only RegFlushKey and the end of the process wait for a
    disk."""
    home, gate = os.path.join(work, 'held'), os.path.join(work, 'gate')
    env = dict(os.environ, XDG_DATA_HOME=home, LD_PRELOAD=os.environ['REGSAVE_GATE_LIB'], REGSAVE_GATE=gate,
               ASAN_OPTIONS=os.environ.get('ASAN_OPTIONS', '') + ':verify_asan_link_order=0')
    sets = 300
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen(command('busy', str(sets)), env=env, stdout=subprocess.PIPE, stderr=err)
        killer = threading.Timer(120, p.kill)
        killer.daemon = True
        killer.start()
        out, at_held, since, stuck = b'', None, 0.0, False
        while True:
            ready, _, _ = select.select([p.stdout], [], [], 0.05)
            if ready:
                chunk = os.read(p.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
            lines = out.count(b'\n')
            if at_held is None and os.path.exists(gate + '.held'):
                at_held, since = lines, time.monotonic()
            if at_held is not None and not os.path.exists(gate):
                # Twenty sets and queries answered while the save is held;
                # a call that waits for it answers nothing (15 s is the
                # bound of that wait, not of the calls' speed).
                stuck = lines < at_held + 20 and time.monotonic() - since > 15
                if lines >= at_held + 20 or stuck:
                    open(gate, 'w').close()
        killer.cancel()
        code = p.wait()
        err.seek(0)
        err = err.read().decode(errors='replace')
    last = out.decode(errors='replace').split()[-1:]
    if at_held is None or stuck or code != 0 or last != [str(sets)]:
        failures.append('held: %s; exit %s, last count %r; its standard error:\n%s'
                        % ('no save was held' if at_held is None else
                           'no registry call answered while a save was held' if stuck else 'sets went on',
                           code, last, err))
    expect(home, ['check', str(sets)], 0, 'values=%d\n' % sets)


work = tempfile.mkdtemp(dir=os.environ.get('DATA_DISK'))
try:
    {'lazy': lazy, 'noaccess': noaccess, 'limits': limits, 'locked': locked, 'nochmod': nochmod,
     'readonly': readonly, 'gone': gone, 'unmounted': unmounted, 'remount': remount,
     'held': held, 'full': full}[what](work)
finally:
    keep_reports()
    shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print('FAIL: ' + f)
print('ok' if not failures else '%d failed' % len(failures))
sys.exit(1 if failures else 0)

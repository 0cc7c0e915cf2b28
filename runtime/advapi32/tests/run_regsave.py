"""Runs the lifted registry guest regsave.exe through the launcher.
  lazy:     a game setting 300 values one call each: the registry file is
            replaced a few times at most (a rename over it each time, seen
            with inotify), not once a value, and every value is in it after
            the game ends by ExitProcess, by the return of its entry point
            (its main thread's ExitThread) or by a crash report;
  noaccess: values set from buffers the game may not read whole are refused
            with ERROR_NOACCESS and store nothing.
usage: run_regsave.py launcher module exe lazy|noaccess"""
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile

IN_NONBLOCK, IN_MOVED_FROM, IN_MOVED_TO, IN_Q_OVERFLOW = 0o4000, 0x40, 0x80, 0x4000
libc = ctypes.CDLL('libc.so.6', use_errno=True)
launcher, module, exe, what = sys.argv[1:5]
failures = []


def run(home, *args):
    env = dict(os.environ, XDG_DATA_HOME=home)
    p = subprocess.run([launcher, '--module', module, '--exe', exe, '--name', 'regsave', '--'] + list(args),
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return p.returncode, p.stdout.decode(errors='replace'), p.stderr.decode(errors='replace')


def expect(home, args, code, out):
    got_code, got_out, err = run(home, *args)
    if (got_code, got_out) != (code, out):
        failures.append('%s: exit %d, printed %r; want exit %d, %r; its standard error:\n%s' %
                        (' '.join(args), got_code, got_out, code, out, err))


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
    data = os.path.join(home, 'regsave')
    os.makedirs(data)
    fd = libc.inotify_init1(IN_NONBLOCK)
    # The moves from the temporary names too: inotify coalesces like events
    # that follow each other unread.
    if fd < 0 or libc.inotify_add_watch(fd, data.encode(), IN_MOVED_FROM | IN_MOVED_TO) < 0:
        failures.append('inotify: error %d' % ctypes.get_errno())
        return
    expect(home, ['set', '300', 'exit'], 0, 'set errors=0\n')
    n = replacements(fd)
    os.close(fd)
    # Windows writes its registry lazily (RegFlushKey): a run of settings
    # costs about one save, not one a value.
    if not 1 <= n <= 10:
        failures.append('300 values set one call each replaced the registry file %d times' % n)
    expect(home, ['check', '300'], 0, 'values=300\n')
    for end, code in (('thread', 0), ('crash', 3)):
        home = os.path.join(work, end)
        expect(home, ['set', '300', end], code, 'set errors=0\n')
        expect(home, ['check', '300'], 0, 'values=300\n')


def noaccess(work):
    # RegSetValueExA of a buffer the caller may not read: ERROR_NOACCESS
    # (998), and the value is not set (Windows docs).
    expect(os.path.join(work, 'noaccess'), ['noaccess'], 0,
           'across into reserved=998\nstored=0\nall committed=0\nstored=1\n'
           'no access page=998\nstored=0\nnull buffer=998\nstored=0\n')


work = tempfile.mkdtemp()
try:
    {'lazy': lazy, 'noaccess': noaccess}[what](work)
finally:
    shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print('FAIL: ' + f)
print('ok' if not failures else '%d failed' % len(failures))
sys.exit(1 if failures else 0)

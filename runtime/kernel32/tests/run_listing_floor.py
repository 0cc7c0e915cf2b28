#!/usr/bin/env python3
"""A folder listing kept by kernel32 on a disk of fine file times, read less
than 20 ms after the folder's change: the kernel's clock stamps file times
by its tick (up to 10 ms), so a change made within that tick leaves the
folder's time as it was. Such a listing is never kept, whatever unit the
folder's time seems to have.

The lifted w32steps guest, in rounds: the host makes C:\\m<i>\\Alt.sav and
sets the folder's time to that moment (nanoseconds of unit 1); the game
opens C:\\m<i>\\alt.sav (its listing read); the host replaces the file by
ALT.SAV and sets the folder's time back, as a change in the same tick
leaves it; the game opens alt.sav again and must read the new file (Windows
finds names in the folder itself: CreateFile, "not case-sensitive").
Only rounds whose first open answered within 15 ms of the folder's time
show the rule (a later listing is rightly kept); at least one must.
usage: run_listing_floor.py launcher module exe"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

launcher, module, exe = sys.argv[1:4]
ROUNDS = 40
WINDOW = 15_000_000  # ns: under the 20 ms the rule keeps listings from

work = tempfile.mkdtemp()
failures = []
try:
    data = os.path.join(work, 'data')
    drive = os.path.join(data, 'w32steps', 'drive_c')
    game = os.path.join(work, 'game')
    os.makedirs(drive)
    os.makedirs(game)
    probe = os.path.join(drive, 'probe')
    os.mkdir(probe)
    os.utime(probe, ns=(1_000_000_007, 1_000_000_007))
    if os.stat(probe).st_mtime_ns != 1_000_000_007:
        sys.exit('FAIL: the build\'s disk (%s) keeps no nanoseconds of file times; run it on one that does' % work)
    os.rmdir(probe)
    steps = []
    for i in range(ROUNDS):
        steps += ['pause', 'show', 'C:\\m%d\\alt.sav' % i, 'pause', 'show', 'C:\\m%d\\alt.sav' % i]
    p = subprocess.Popen([launcher, '--module', module, '--exe', exe, '--game', game, '--guest-dir',
                          'C:\\Games\\w32steps', '--'] + steps, env=dict(os.environ, XDG_DATA_HOME=data),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    killer = threading.Timer(120, p.kill)
    killer.daemon = True
    killer.start()

    def line():
        return p.stdout.readline().decode(errors='replace').rstrip('\n')

    def go():
        p.stdin.write(b'\n')
        p.stdin.flush()

    decisive = 0
    for i in range(ROUNDS):
        folder = os.path.join(drive, 'm%d' % i)
        name = 'C:\\m%d\\alt.sav' % i
        if line() != 'paused':
            failures.append('round %d: the game did not pause' % i)
            break
        os.mkdir(folder)
        with open(os.path.join(folder, 'Alt.sav'), 'w') as f:
            f.write('old')
        changed = time.time_ns()
        changed -= 1 if changed % 10 == 0 else 0
        os.utime(folder, ns=(changed, changed))
        go()
        first = line()
        answered = time.time_ns() - changed
        fast = answered < WINDOW
        if first != '%s: "old"' % name:
            failures.append('round %d: the game first read %r' % (i, first))
            break
        if line() != 'paused':
            failures.append('round %d: the game did not pause again' % i)
            break
        os.unlink(os.path.join(folder, 'Alt.sav'))
        with open(os.path.join(folder, 'ALT.SAV'), 'w') as f:
            f.write('new')
        os.utime(folder, ns=(changed, changed))
        go()
        then = line()
        if fast:
            decisive += 1
            if then != '%s: "new"' % name:
                failures.append('round %d: answered %.1f ms after the folder\'s change, then read %r, not the new '
                                'file' % (i, answered / 1e6, then))
    out, err = p.communicate()
    killer.cancel()
    if p.returncode != 0:
        failures.append('the game ended with %s; its standard error:\n%s' % (p.returncode, err.decode(errors='replace')))
    if not decisive and not failures:
        failures.append('no round listed its folder within %d ms of the change: the rule went unchecked'
                        % (WINDOW // 1_000_000))
finally:
    shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print('FAIL: ' + f)
if not failures:
    print('listings read within the clock tick of a change were read again (%d rounds of %d)' % (decisive, ROUNDS))
sys.exit(1 if failures else 0)

"""The lifted guest endsig.exe through the launcher, ended by real signals.

The runtime raises them as Windows' events (docs/runtime.md): SIGINT as
CTRL_C_EVENT, SIGHUP as CTRL_CLOSE_EVENT (the console closed), SIGTERM as a
logoff: CTRL_LOGOFF_EVENT for a console program, WM_QUERYENDSESSION then
WM_ENDSESSION to the top-level windows of one that loaded user32.
HandlerRoutine's documentation (SetConsoleCtrlHandler): the handlers run
on a new thread, the last registered first, until one returns TRUE; a
Ctrl-C one answered goes no further, while for a closed console or a logoff
"the system terminates the process" whatever they return; SetConsoleCtrlHandler
(NULL, TRUE) makes the process ignore Ctrl-C; a process that loads user32
or gdi32 gets no CTRL_LOGOFF_EVENT in its handlers: its windows get
WM_QUERYENDSESSION and WM_ENDSESSION (whose documentation: "the session can
end any time after all applications have returned from processing this
message"). Whatever the game does the process ends within a few seconds,
at once at a second signal, and a registry value a game set is never lost
(Windows holds it once RegSetValueExA returned); the status is 128 + the
signal's number. The end signals are blocked before any host library the
game loads (--lib) may start a thread that would take them.
usage: end_signals_test.py console launcher module exe lib
       end_signals_test.py window launcher module exe
       end_signals_test.py gdi launcher module exe"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

what, launcher, module, exe = sys.argv[1:5]
lib = sys.argv[5] if len(sys.argv) > 5 else None
name = os.path.splitext(os.path.basename(exe))[0].lower()
failures = []
work = tempfile.mkdtemp()
runs = 0
# The runtime ends a closed console's or a logoff's process 5 s after the
# signal whatever the game does, a Ctrl-C's once no handler answered it: a
# process still running some seconds later never will, and is failed then
# rather than at the test's time limit.
GRACE_SECONDS = 5
END_SECONDS = GRACE_SECONDS + 4


class Run:
    def __init__(self, mode, env=None, libs=()):
        global runs
        runs += 1
        self.home = os.path.join(work, 'run%d' % runs)
        self.err_path = os.path.join(work, 'err%d' % runs)
        os.makedirs(self.home)
        self.out = ''
        with open(self.err_path, 'wb') as err:
            options = [a for l in libs for a in ('--lib', l)]
            self.p = subprocess.Popen([launcher, '--module', module, '--exe', exe] + options + ['--', mode],
                                      env=dict(os.environ, XDG_DATA_HOME=self.home, **(env or {})),
                                      stdout=subprocess.PIPE, stderr=err)

    def wait_for(self, line, seconds=60):
        """Reads the guest's output until it holds the line."""
        end = time.monotonic() + seconds
        while (line + '\n') not in self.out and time.monotonic() < end:
            ready, _, _ = select.select([self.p.stdout], [], [], 0.05)
            if ready:
                chunk = os.read(self.p.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.out += chunk.decode(errors='replace')
        return (line + '\n') in self.out

    def end(self, seconds=END_SECONDS, want=None):
        """The exit status once the process ended; None when it still ran
        after the time (then killed), or as soon as its output is not how
        want begins (then killed, self.diverged set)."""
        end = time.monotonic() + seconds
        self.diverged = False
        while self.p.poll() is None and time.monotonic() < end:
            ready, _, _ = select.select([self.p.stdout], [], [], 0.05)
            if ready:
                chunk = os.read(self.p.stdout.fileno(), 4096)
                self.out += chunk.decode(errors='replace')
                if not chunk:
                    try:
                        self.p.wait(timeout=max(0, end - time.monotonic()))
                    except subprocess.TimeoutExpired:
                        pass
            if want is not None and not want.startswith(self.out):
                self.diverged = True
                break
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
            self.out += self.p.stdout.read().decode(errors='replace')
            return None
        self.ended = time.monotonic()
        self.out += self.p.stdout.read().decode(errors='replace')
        return self.p.returncode

    def err(self):
        with open(self.err_path, errors='replace') as f:
            return f.read()

    def values(self):
        """The DWORD value names in the data folder's registry file."""
        try:
            with open(os.path.join(self.home, name, 'registry.txt'), errors='replace') as f:
                return set(re.findall(r'^([^\t\n]+)\t4\t', f.read(), re.M))
        except OSError:
            return set()

    def fail(self, what):
        failures.append('%s\n  output: %r\n  standard error:\n%s' % (what, self.out, self.err()))


FORTY = {'v%02d' % i for i in range(40)}


def expect_end(r, label, status, values, out=None, err=None):
    got = r.end(want=out)
    if r.diverged:
        r.fail('%s: printed %r, which is not how %r begins (the event, or what followed it, not as the signal '
               'asks): killed' % (label, r.out, out))
        return
    if got is None:
        r.fail('%s: still running %d s after the signal, which ends it within %d s: killed'
               % (label, END_SECONDS, GRACE_SECONDS))
        return
    if got != status:
        r.fail('%s: exit status %s, want %d' % (label, got, status))
    missing = values - r.values()
    if missing:
        r.fail('%s: not in registry.txt: %s' % (label, ' '.join(sorted(missing))))
    if out is not None and r.out != out:
        r.fail('%s: printed %r, want %r' % (label, r.out, out))
    if err is not None and err not in r.err():
        r.fail('%s: standard error does not say %r' % (label, err))


def console():
    # Settings set within the lazy save's wait (200 ms after the last change)
    # are on disk after each signal, sent at once or late in that wait.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        for delay in (0, 0.1, 0.18):
            label = '%s %d ms after the settings' % (sig.name, delay * 1000)
            r = Run('set')
            if not r.wait_for('set'):
                r.fail(label + ': the guest did not set its values')
                r.end(1)
                continue
            time.sleep(delay)
            r.p.send_signal(sig)
            expect_end(r, label, 128 + sig, FORTY)

    # A host library that starts a thread as it loads: the signal is still
    # the game's, not the default action's on that thread.
    label = 'SIGTERM with a library that starts a thread'
    r = Run('set', libs=[lib])
    if not r.wait_for('set'):
        r.fail(label + ': the guest did not set its values')
        r.end(1)
    else:
        r.p.send_signal(signal.SIGTERM)
        expect_end(r, label, 143, FORTY, None, 'SIGTERM: passed to the game as a logoff')

    # The handlers in their order on a thread of their own: the latest
    # answers, so the earlier one is not called; the removed one never is.
    listed = 'removed=1\nremoved again=0 87\nready\n'
    for sig, status, tail in (
            (signal.SIGINT, 0, 'handler event=0\nown thread=1\ngoes on\n'),
            (signal.SIGHUP, 129, 'handler event=2\nown thread=1\n'),
            (signal.SIGTERM, 143, 'handler event=5\nown thread=1\n')):
        label = 'handlers, %s' % sig.name
        r = Run('handlers')
        if not r.wait_for('ready'):
            r.fail(label + ': the guest did not start')
            r.end(1)
            continue
        r.p.send_signal(sig)
        expect_end(r, label, status, {'handled'}, listed + tail)

    # A handler listed twice with another between, removed once: its latest
    # listing goes, so the one between is called first.
    r = Run('order')
    if not r.wait_for('ready'):
        r.fail('order: the guest did not start')
        r.end(1)
    else:
        r.p.send_signal(signal.SIGTERM)
        expect_end(r, 'order, SIGTERM', 143, set(), 'ready\nbetween\ntwice\n')

    # A game that ignores Ctrl-C and whose handler never returns: Ctrl-C
    # leaves it running; a closed console or a logoff ends it all the same
    # after the time it is given (5 s from the signal that began the end,
    # bounded generously for a loaded machine), and a second signal at once.
    # Steps: a signal to send, "alive" (still running a second later), or a
    # line to wait for.
    for steps, status, out, says, not_says in (
            (['SIGINT', 'alive', 'SIGTERM'], 143, 'set\nstuck=5\n', 'has not ended', None),
            (['SIGHUP'], 129, 'set\nstuck=2\n', 'has not ended', None),
            (['SIGTERM', 'stuck=5', 'SIGTERM'], 143, 'set\nstuck=5\n', 'SIGTERM again', 'has not ended')):
        label = 'stubborn, ' + ' '.join(steps)
        r = Run('stubborn')
        if not r.wait_for('set'):
            r.fail(label + ': the guest did not set its values')
            r.end(1)
            continue
        for step in steps:
            if step.startswith('SIG'):
                r.p.send_signal(getattr(signal, step))
                last = time.monotonic()
            elif step == 'alive':
                time.sleep(1)
                if r.p.poll() is not None:
                    r.fail(label + ': ended by a Ctrl-C it ignores')
            elif not r.wait_for(step, END_SECONDS):
                r.fail('%s: no line %r within %d s' % (label, step, END_SECONDS))
        expect_end(r, label, status, FORTY, out, says)
        if says == 'has not ended' and r.p.returncode == status and not 4.5 <= r.ended - last <= 8:
            r.fail('%s: ended %.1f s after the last signal, not 5' % (label, r.ended - last))
        if not_says and not_says in r.err():
            r.fail('%s: standard error says %r' % (label, not_says))


def window():
    # A process that loaded user32 at a logoff: its top-level window is
    # asked on its own thread, then told the session ends (its child window
    # is not asked); its console handler is not called.
    with open(os.path.join(work, 'display'), 'w+') as display:
        xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(display.fileno()), '-screen', '0', '1024x768x24',
                                 '-nolisten', 'tcp'], pass_fds=[display.fileno()],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            number = ''
            for _ in range(200):
                display.seek(0)
                number = display.read().strip()
                if number:
                    break
                time.sleep(0.05)
            if not number:
                failures.append('Xvfb did not start')
                return
            r = Run('window', {'DISPLAY': ':' + number, name.upper() + '_BACKGROUND': '1'})
            if not r.wait_for('ready'):
                r.fail('window: the guest did not start')
                r.end(1)
                return
            r.p.send_signal(signal.SIGTERM)
            expect_end(r, 'window, SIGTERM', 143, {'ended'},
                       'ready\nWM_QUERYENDSESSION logoff=1\nown thread=0\nWM_ENDSESSION ending=1\n')
        finally:
            xvfb.terminate()
            xvfb.wait()


def gdi():
    # A console program that loads gdi32 but not user32 has no windows to
    # ask: at a logoff its console handler is not called either, while a
    # closed console still reaches it.
    for sig, status, out in ((signal.SIGTERM, 143, 'brush=1\nready\n'),
                             (signal.SIGHUP, 129, 'brush=1\nready\nconsole handler=2\n')):
        label = 'gdi32, %s' % sig.name
        r = Run('gdi')
        if not r.wait_for('ready'):
            r.fail(label + ': the guest did not start')
            r.end(1)
            continue
        r.p.send_signal(sig)
        expect_end(r, label, status, set(), out)


try:
    {'console': console, 'window': window, 'gdi': gdi}[what]()
finally:
    shutil.rmtree(work, ignore_errors=True)
for f in failures:
    print('FAIL: ' + f)
print('ok' if not failures else '%d failed' % len(failures))
sys.exit(1 if failures else 0)

"""What the tests that drive the lifted u32play guest on a real X desktop
share: X servers of their own (display numbers from -displayfd, never a fixed
one; stopped by their process ids), openbox, the guest started through the
launcher with a data folder of its own, and waits bounded so that a hung
guest fails the test instead of blocking it (never a measure of speed)."""
import os
import shutil
import subprocess
import sys
import time

PATIENCE_S = 60

# What failed so far; each test prints them as it ends (finish).
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def finish():
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


def wait_until(ready, patience=PATIENCE_S, pause=0.05):
    deadline = time.monotonic() + patience
    while time.monotonic() < deadline:
        if ready():
            return True
        time.sleep(pause)
    return ready()


def start_server(argv, env=None, may_fail=False):
    """Starts an X server (argv without -displayfd) and returns it and its
    display name; a server that does not start ends the test, or, may_fail,
    gives the display None."""
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen([argv[0], "-displayfd", str(write_fd)] + argv[1:], pass_fds=[write_fd], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 1)
        if not chunk:
            if may_fail:
                os.close(read_fd)
                return server, None
            sys.exit("%s did not start" % argv[0])
        number += chunk
    os.close(read_fd)
    return server, ":" + number.decode().strip()


XORG_CONF = """
Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoEnableDevices" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 16384
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0 - 1000.0
  VertRefresh 5.0 - 200.0
%(modelines)sEndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes %(modes)s
    Virtual %(virtual)s
  EndSubSection
EndSection
"""


def start_xorg(top, modes, virtual, modelines=()):
    """An Xorg with the dummy video driver, offering the modes ("WxH", the
    first its start) within a screen of at most virtual ((w, h)), with the
    modelines given besides the driver's own; its configuration and log in
    the folder top: it and its display; or exits 77 saying why Xorg cannot
    start for this account (as root it must start)."""
    conf_path, log = os.path.join(top, "xorg.conf"), os.path.join(top, "xorg.log")
    with open(conf_path, "w") as f:
        f.write(XORG_CONF % {"modelines": "".join("  Modeline %s\n" % line for line in modelines),
                             "modes": " ".join('"%s"' % mode for mode in modes), "virtual": "%d %d" % virtual})
    argv = ["Xorg", "-config", conf_path, "-logfile", log, "-noreset", "-nolisten", "tcp", "-novtswitch",
            "-sharevts"]
    xorg, display = start_server(argv, may_fail=True)
    if display is None:
        said = ""
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                said = " ".join(line.strip() for line in f if "(EE)" in line)[-300:]
        stop(xorg)
        if os.geteuid() == 0:
            sys.exit("Xorg with the dummy driver did not start as root: %s" % said)
        print("skipped: Xorg cannot start for this account (uid %d): %s" % (os.geteuid(), said or "no log"))
        shutil.rmtree(top, ignore_errors=True)
        sys.exit(77)
    return xorg, display


def start_openbox(env, work):
    ready = os.path.join(work, "wm-ready")
    wm = subprocess.Popen(["openbox", "--startup", "touch " + ready], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    if not wait_until(lambda: os.path.exists(ready)):
        sys.exit("openbox did not start")
    return wm


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Guest:
    """The u32play guest through the launcher on display, its output in
    work/out and work/err; settings are extra environment variables; solo,
    the play window without the status window."""

    def __init__(self, launcher, module, exe, icd, display, work, settings=None, solo=False):
        self.work = work
        name = os.path.splitext(os.path.basename(exe))[0]
        self.drive_c = os.path.join(work, "data", name, "drive_c")
        os.makedirs(self.drive_c, exist_ok=True)
        if solo:
            open(os.path.join(self.drive_c, "solo"), "w").close()
        self.env = dict(os.environ, DISPLAY=display, XDG_DATA_HOME=os.path.join(work, "data"),
                        VK_ICD_FILENAMES=icd)
        for key, value in (settings or {}).items():
            self.env[name.upper() + "_" + key] = value
        self.out_path, self.err_path = os.path.join(work, "out"), os.path.join(work, "err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([launcher, "--module", module, "--exe", exe], stdout=out, stderr=err,
                                         env=self.env)

    def output(self):
        with open(self.out_path) as f:
            return f.read()

    def errors(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_for_error(self, text, patience=PATIENCE_S):
        return wait_until(lambda: text in self.errors() or self.proc.poll() is not None, patience) and \
            text in self.errors()

    def wait_for(self, text, patience=PATIENCE_S):
        return wait_until(lambda: text in self.output() or self.proc.poll() is not None, patience) and \
            text in self.output()

    def start_play(self):
        """Lets the guest open its play window once its status window is up."""
        if not self.wait_for("status ready\n"):
            return False
        open(os.path.join(self.drive_c, "go"), "w").close()
        return self.wait_for("start square=")

#!/usr/bin/env python3
"""A data folder Orindel cannot reach is neither "not installed" nor
"damaged": with a ready game's folder on a FUSE disk whose daemon was
killed (as an sshfs whose server stopped or whose process was killed), every
verb that reads the setup's state says that the data folder cannot be read,
with the host's reason, and ends with status 2; nothing is installed over
it or removed from it.

The game folder is on a FAT image mounted through FUSE (fusefat) by
tests/disks/disk_image.sh, which this script runs itself under; the rest of
the data folder is on the local disk, so that the data folder itself can
still be looked at and its records cannot.

usage: unreachable_test.py <Orindel with the tests' table> <setup/tests>
"""
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from on_image import mount_or_run_under

ORINDEL, TESTS = sys.argv[1:3]
MOUNT = mount_or_run_under("fat", __file__)
KIT = os.path.join(TESTS, "kits", "ok")
INPUTS = os.path.join(TESTS, "inputs")
AMBT = os.path.join(INPUTS, "ambt")
VSPR = os.path.join(INPUTS, "vspr")
PATCH = os.path.join(INPUTS, "ThvlVspr_126a_English.exe")


def fuse_daemon(mount):
    """The process id of this account's fusefat serving mount."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.stat("/proc/" + name).st_uid != os.getuid():
                continue
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(args[0]) == b"fusefat" and os.fsencode(mount) in args:
            return int(name)
    return None


class Unreachable(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orindel-unreachable-data-")
        self.data = os.path.join(self.tmp, "data")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_cli(self, *args):
        env = dict(os.environ, ORINDEL_DATA=self.data, ORINDEL_KIT=KIT)
        p = subprocess.run([ORINDEL, "--setup", *args], capture_output=True, env=env, timeout=120,
                           stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode().splitlines(), p.stderr.decode()

    def test_a_killed_fuse_daemon_is_no_missing_or_damaged_game(self):
        self.assertEqual(self.run_cli("install", AMBT, VSPR, PATCH)[0], 0)
        self.assertEqual(self.run_cli("build")[0], 0)
        # The installed game onto the FUSE disk, in its place through a link.
        game = os.path.join(self.data, "game")
        # Contents alone: fusefat keeps no modes or times.
        for folder, _, files in os.walk(game):
            to = os.path.join(MOUNT, "game", os.path.relpath(folder, game))
            os.makedirs(to, exist_ok=True)
            for name in files:
                shutil.copyfile(os.path.join(folder, name), os.path.join(to, name))
        shutil.rmtree(game)
        os.symlink(os.path.join(MOUNT, "game"), game)
        self.assertEqual(self.run_cli("status")[:2], (0, ["ready"]))
        map_file = os.path.join(self.tmp, "Arena.qzx")
        with open(map_file, "wb") as f:
            f.write(b"HMZQ map")

        daemon = fuse_daemon(MOUNT)
        self.assertIsNotNone(daemon, "no fusefat process serves " + MOUNT)
        os.kill(daemon, signal.SIGKILL)
        # Its mount answers ENOTCONN once the kernel has seen it gone.
        deadline = time.monotonic() + 30
        while True:
            try:
                os.stat(os.path.join(game, "Orindel-install.json"))
            except OSError as e:
                if e.errno == errno.ENOTCONN:
                    break
            self.assertLess(time.monotonic(), deadline, "the killed daemon's mount still answers")
            time.sleep(0.05)

        said = "Orindel: the data folder " + self.data + " cannot be read: Transport endpoint is not connected\n"
        for args in (("status",), ("play",), ("add-map", map_file), ("install", AMBT, VSPR, PATCH), ("build",)):
            with self.subTest(args[0]):
                self.assertEqual(self.run_cli(*args), (2, [], said))
        # Nothing was put in the game's place nor left half done.
        self.assertTrue(os.path.islink(game))
        self.assertEqual(sorted(n for n in os.listdir(self.data) if n not in ("logs", ".orindel-step.lock")),
                         ["build", "game"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

#!/usr/bin/env python3
"""Orindel's install and map import with the data folder on a disk people
keep games on: an exFAT or FAT image mounted through FUSE (exfat-fuse,
fusefat), which have no rename that refuses to replace nor one that
exchanges two names, and (fusefat) lose a folder's files when it is moved.

Runs itself again under tests/disks/disk_image.sh, which mounts the image
at DISK_IMAGE_MOUNT in a temporary folder and unmounts it afterwards (or
skips, saying why, where FUSE is closed to the account).

usage: disk_test.py <Orindel with the tests' table> <setup/tests> exfat|fat
"""
import os
import subprocess
import sys
import unittest

from on_image import mount_or_run_under

ORINDEL, TESTS, DISK = sys.argv[1:4]
MOUNT = mount_or_run_under(DISK, __file__)
KIT = os.path.join(TESTS, "kits", "ok")
INPUTS = os.path.join(TESTS, "inputs")
AMBT = os.path.join(INPUTS, "ambt")
VSPR = os.path.join(INPUTS, "vspr")
PATCH = os.path.join(INPUTS, "ThvlVspr_126a_English.exe")



def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Disk(unittest.TestCase):
    def setUp(self):
        self.data = os.path.join(MOUNT, "orindel-" + self.id().rsplit(".", 1)[-1])
        self.game = os.path.join(self.data, "game")
        self.maps = os.path.join(self.game, "Maps/Download")
        self.outside = os.path.join(MOUNT, "maps-" + self.id().rsplit(".", 1)[-1])
        os.makedirs(self.outside)

    def run_cli(self, *args):
        env = dict(os.environ, ORINDEL_DATA=self.data, ORINDEL_KIT=KIT)
        p = subprocess.run([ORINDEL, "--setup", *args], capture_output=True, env=env, timeout=120)
        return p.returncode, p.stdout.decode().splitlines()

    def leftovers(self):
        return sorted(n for n in os.listdir(self.data)
                      if n.startswith((".installing", ".replaced", ".moving", ".probe")))

    def install(self):
        rc, out = self.run_cli("install", AMBT, VSPR, PATCH)
        self.assertEqual((rc, out[-1:]), (0, ["installed: " + self.game]), out)

    def assert_installed(self):
        self.assertEqual(self.run_cli("status"), (0, ["needs-build"]))
        # The files themselves, not only their names: a folder moved on
        # fusefat keeps its name and loses what it holds.
        self.assertEqual(read(os.path.join(self.game, "ambt.dat")), read(os.path.join(AMBT, "Installer Tome.zpa")))
        self.assertEqual(read(os.path.join(self.game, "patch.dat")), read(PATCH))
        self.assertEqual(self.leftovers(), [])

    def add_map(self, name, data):
        path = os.path.join(self.outside, name)
        write(path, data)
        return self.run_cli("add-map", path)

    def test_install_and_add_maps(self):
        self.install()
        self.assert_installed()
        arena = os.path.join(self.maps, "Arena.qzx")
        self.assertEqual(self.add_map("Arena.qzx", b"HMZQ one"), (0, ["added: " + arena]))
        self.assertEqual(self.add_map("Arena.qzx", b"HMZQ one"), (0, ["already installed: " + arena]))
        # Another map of the same name goes beside it, never over it.
        self.assertEqual(self.add_map("Arena.qzx", b"HMZQ two"),
                         (0, ["added as: " + os.path.join(self.maps, "Arena (2).qzx")]))
        self.assertEqual(read(arena), b"HMZQ one")
        self.assertEqual(read(os.path.join(self.maps, "Arena (2).qzx")), b"HMZQ two")
        self.assertEqual(sorted(os.listdir(self.maps)), ["Arena (2).qzx", "Arena.qzx"])
        # A second install finds the game there and replaces nothing.
        self.assertEqual(self.run_cli("install", AMBT, VSPR, PATCH)[0], 1)
        self.assert_installed()

    def test_maps_added_at_once_never_replace_each_other(self):
        # Each picks a free name before it writes its copy (large maps, so
        # that several pick the same one), and moves it there without a
        # rename that refuses to replace. One that finds the name taken
        # meanwhile fails; none replaces another's map.
        self.install()
        env = dict(os.environ, ORINDEL_DATA=self.data, ORINDEL_KIT=KIT)
        procs = []
        for i in range(8):
            path = os.path.join(self.outside, str(i), "Arena.qzx")
            os.makedirs(os.path.dirname(path))
            write(path, b"HMZQ %d" % i + bytes(2 << 20))
            procs.append(subprocess.Popen([ORINDEL, "--setup", "add-map", path], stdout=subprocess.PIPE, env=env))
        added = 0
        for i, p in enumerate(procs):
            out = p.communicate(timeout=120)[0].decode().splitlines()
            if p.returncode == 0:
                self.assertRegex(out[0], "^added( as)?: ")
                self.assertEqual(read(out[0].split(": ", 1)[1])[:6], b"HMZQ %d" % i, out)
                added += 1
            else:
                self.assertRegex(out[0], "^no: cannot move .*: File exists$")
        self.assertGreaterEqual(added, 1)
        self.assertEqual(len(os.listdir(self.maps)), added)

    def test_a_damaged_game_is_repaired(self):
        # exfat-fuse moves a folder whole: the damaged game goes aside.
        # fusefat would lose its files: it is repaired in place.
        self.install()
        self.assertEqual(self.add_map("Keep.qzx", b"HMZQ keep")[0], 0)
        os.remove(os.path.join(self.game, "vspr.dat"))
        write(os.path.join(self.game, "ambt.dat"), b"damaged")
        self.assertEqual(self.run_cli("status"), (0, ["damaged: install again"]))
        rc, out = self.run_cli("install", AMBT, VSPR, PATCH)
        self.assertEqual((rc, out[-1:]), (0, ["installed: " + self.game]), out)
        self.assert_installed()
        self.assertEqual(read(os.path.join(self.game, "vspr.dat")), read(os.path.join(VSPR, "Installer Tome.zpa")))
        self.assertEqual(read(os.path.join(self.maps, "Keep.qzx")), b"HMZQ keep")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

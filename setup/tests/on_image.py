"""Runs the calling test script again under tests/disks/disk_image.sh, with
its image mounted at DISK_IMAGE_MOUNT (or skipped, saying why, where FUSE is
closed to the account)."""
import os
import shutil
import subprocess
import sys
import tempfile


def mount_or_run_under(disk, script):
    """The mount point when script already runs under the image; else runs
    it there with this process's arguments and exits with its status."""
    if "DISK_IMAGE_MOUNT" in os.environ:
        return os.environ["DISK_IMAGE_MOUNT"]
    work = tempfile.mkdtemp(prefix="orindel-disk-")
    try:
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/disks/disk_image.sh")
        rc = subprocess.run([tool, "with", disk, work, sys.executable, os.path.abspath(script), *sys.argv[1:]],
                            stdin=subprocess.DEVNULL).returncode
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(rc)

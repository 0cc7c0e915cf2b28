#!/usr/bin/env bash
# Runs a test command with the game's data folder on another kind of disk:
#   exfat, fat: an exFAT or FAT image through FUSE (disk_image.sh), whose
#               mount is DATA_DISK, where the test makes its data folder;
#   ext2:       so too an ext2 image whose file times have whole seconds
#               (loop-mounted for root, through fuse2fs for others);
#   second:     a tmpfs of a mount namespace of the test's own (root's),
#               SECOND_DISK,
#               another disk than the data folder's (run_win32_guest.sh
#               links C:\saves and the copies of installed files onto it).
#   ext4:       an ext4 image on a loop device in a mount namespace of the
#               test's own (root's), DATA_DISK as for exfat and fat.
# With a data disk, DATA_DISK_TYPE and DATA_DISK_IMAGE name its type and
# image, for a test that unmounts it and mounts it again.
# Exit status: the command's; 77 after "skipped: ..." when the disk cannot
# be had on this account.
# usage: on_disk.sh exfat|fat|ext2|ext4|second COMMAND [ARG...]
set -uo pipefail
disk=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
# Runs this script again in a mount namespace of root's own (once: the
# second time it returns), or skips saying why: what, why only root.
in_namespace() {
  local what=$1 why=$2
  shift 2
  [ -z "${ON_DISK_NS:-}" ] || return 0
  [ "$(id -u)" = 0 ] || { echo "skipped: $what: $why"; exit 77; }
  unshare --mount true 2>/dev/null ||
    { echo "skipped: $what needs a mount namespace (unshare --mount), which this host refuses"; exit 77; }
  ON_DISK_NS=1 exec unshare --mount bash "$0" "$disk" "$@"
}
case "$disk" in
  exfat|fat|ext2)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    export DATA_DISK_TYPE=$disk
    # shellcheck disable=SC2016
    bash "$here/disk_image.sh" with "$disk" "$work" \
      bash -c 'DATA_DISK=$DISK_IMAGE_MOUNT DATA_DISK_IMAGE=$DISK_IMAGE_MOUNT.img exec "$@"' on_disk "$@"
    exit $? ;;
  ext4)
    in_namespace "an ext4 disk" "only root may mount one (a loop device; the kernel mounts no ext4 in an ordinary user's namespace); root runs it, an ordinary account the FUSE disks" "$@"
    work=$(mktemp -d)
    trap 'umount -l "$work/ext4" 2>/dev/null; rm -rf "$work"' EXIT
    mkdir "$work/ext4"
    mkfs=$(command -v mkfs.ext4 || echo /usr/sbin/mkfs.ext4)
    truncate -s 64M "$work/ext4.img" && timeout -k 5 30 "$mkfs" -q "$work/ext4.img" ||
      { echo "making an ext4 image failed (e2fsprogs; scripts/install_deps.sh installs it)"; exit 1; }
    # A loop device freed by itself once the disk is unmounted.
    timeout -k 5 30 mount -o loop "$work/ext4.img" "$work/ext4" ||
      { echo "skipped: an ext4 disk needs a loop device, which this host refuses"; exit 77; }
    DATA_DISK=$work/ext4 DATA_DISK_TYPE=ext4 DATA_DISK_IMAGE=$work/ext4.img "$@"
    exit $? ;;
  second)
    # An ordinary user's namespace would do for the mount, but there every
    # folder above the data folder is another user's (the kernel's overflow
    # uid), and the launcher rightly refuses such a data folder.
    in_namespace "a second disk" "the launcher refuses every data folder seen from an ordinary user's namespace (root's folders above it are another user's there); root runs it" "$@"
    work=$(mktemp -d)
    trap 'umount "$work/disk" 2>/dev/null; rm -rf "$work"' EXIT
    mkdir "$work/disk"
    mount -t tmpfs -o size=64m,mode=0700 second "$work/disk" || { echo "mounting a tmpfs failed"; exit 1; }
    SECOND_DISK=$work/disk "$@"
    exit $? ;;
  *)
    echo "usage: on_disk.sh exfat|fat|ext2|ext4|second COMMAND [ARG...]" >&2
    exit 2 ;;
esac

#!/usr/bin/env bash
# Make an exFAT or FAT disk image and mount it through FUSE, as a user who
# keeps games on an external disk would have it: the caller owns every file,
# umask 077. Every step is bounded by time (fusefat ignores O_TRUNC and can
# hang on a large rm -rf), and `with` always unmounts at the end.
#
# usage:
#   disk_image.sh with exfat|fat WORKDIR COMMAND [ARG...]
#       Makes WORKDIR/<type>.img, mounts it at WORKDIR/<type>, runs COMMAND
#       with DISK_IMAGE_MOUNT set to the mount point (its working folder is
#       the caller's), then unmounts and removes the image. Exit status:
#       COMMAND's; 77 after a line "skipped: REASON" when this account
#       cannot mount FUSE images here.
#   disk_image.sh make exfat|fat IMAGE [MiB]      (default 64 MiB, sparse)
#   disk_image.sh mount exfat|fat IMAGE DIR       (77 + "skipped: ..." as above)
#   disk_image.sh umount DIR                      (also frees a loop device)
#
# Packages: exfatprogs, dosfstools (mkfs.exfat, mkfs.vfat), exfat-fuse,
# fusefat. /dev/fuse is often root's only: an ordinary account tries a user
# namespace of its own and skips, saying why, when FUSE is closed there too.
# As root, exfat-fuse insists on a block device (it mounts as fuseblk), so
# the image goes through a loop device; a user namespace cannot make one.
#
# Environment: DISK_IMAGE_TIMEOUT bounds COMMAND under `with` (seconds,
# default 600); each mount, unmount and mkfs step has its own short bound.
set -u

step_timeout=30
die() { echo "disk_image: $*" >&2; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

fs_type_ok() {
  case "$1" in exfat|fat) ;; *) die "unknown disk type '$1' (exfat or fat)" ;; esac
}

need_tool() {
  command -v "$1" >/dev/null 2>&1 || die "$1 is missing (package $2; scripts/install_deps.sh installs it)"
}

make_image() {
  local type=$1 image=$2 mib=${3:-64}
  fs_type_ok "$type"
  rm -f "$image"
  truncate -s "${mib}M" "$image" || die "cannot make $image"
  case "$type" in
    exfat)
      need_tool mkfs.exfat exfatprogs
      timeout "$step_timeout" mkfs.exfat "$image" >/dev/null || die "mkfs.exfat $image failed" ;;
    fat)
      need_tool mkfs.vfat dosfstools
      timeout "$step_timeout" mkfs.vfat "$image" >/dev/null || die "mkfs.vfat $image failed" ;;
  esac
}

# Whether this process may open /dev/fuse (the FUSE daemons open it
# themselves; libfuse 2 does not fall back to fusermount when it may not).
fuse_open() { { : <>/dev/fuse; } 2>/dev/null; }

is_mounted() { mountpoint -q "$1" 2>/dev/null; }

mount_image() {
  local type=$1 image=$2 dir=$3 dev out rc
  fs_type_ok "$type"
  [ -f "$image" ] || die "no image $image"
  mkdir -p "$dir" || die "cannot make $dir"
  fuse_open || skip "FUSE: /dev/fuse is not open to uid $(id -u) (it is root's only here)"
  local uid gid
  uid=$(id -u) gid=$(id -g)
  case "$type" in
    exfat)
      need_tool mount.exfat-fuse exfat-fuse
      dev=$image
      if [ "$(id -u)" = 0 ]; then
        # As (namespace) root exfat-fuse mounts a block device only.
        dev=$(timeout "$step_timeout" losetup --find --show "$image" 2>/dev/null) \
          || skip "exFAT through FUSE needs a loop device as root, and losetup cannot make one here"
      fi
      out=$(timeout "$step_timeout" mount.exfat-fuse -o "uid=$uid,gid=$gid,umask=077" "$dev" "$dir" 2>&1)
      rc=$?
      if [ $rc != 0 ] && [ "$dev" != "$image" ]; then losetup -d "$dev" 2>/dev/null; fi ;;
    fat)
      need_tool fusefat fusefat
      # rw+ mounts read-write; fusefat's files are its caller's, mode 0700.
      out=$(timeout "$step_timeout" fusefat -o "rw+,umask=077" "$image" "$dir" 2>&1)
      rc=$? ;;
  esac
  if [ $rc != 0 ] || ! is_mounted "$dir"; then
    die "mounting the $type image $image at $dir failed: $(echo "$out" | tail -n 3)"
  fi
}

umount_dir() {
  local dir=$1 src
  is_mounted "$dir" || return 0
  src=$(awk -v d="$(realpath "$dir")" '$2 == d { print $1 }' /proc/self/mounts | tail -n 1)
  if ! timeout "$step_timeout" fusermount -u "$dir" 2>/dev/null \
      && ! timeout "$step_timeout" umount "$dir" 2>/dev/null; then
    # Still busy after the bound: detach it lazily so nothing hangs on it.
    timeout "$step_timeout" fusermount -u -z "$dir" 2>/dev/null \
      || timeout "$step_timeout" umount -l "$dir" 2>/dev/null \
      || { echo "disk_image: cannot unmount $dir" >&2; return 1; }
  fi
  case "$src" in
    /dev/loop*) timeout "$step_timeout" losetup -d "$src" 2>/dev/null || true ;;
  esac
}

# Re-runs this script in a user namespace of the caller's own when the
# account itself may not open /dev/fuse; skips when FUSE is closed there too.
enter_namespace_or_skip() {
  [ -n "${DISK_IMAGE_IN_NS:-}" ] && return 0
  fuse_open && return 0
  if unshare --user --map-root-user --mount true 2>/dev/null \
      && unshare --user --map-root-user bash -c '{ : <>/dev/fuse; } 2>/dev/null'; then
    DISK_IMAGE_IN_NS=1 exec unshare --user --map-root-user --mount bash "$0" "$@"
  fi
  skip "FUSE: /dev/fuse is not open to uid $(id -u), nor in a user namespace of its own (it is root's only here)"
}

with_image() {
  local type=$1 work=$2; shift 2
  fs_type_ok "$type"
  [ $# -gt 0 ] || die "with: no command"
  mkdir -p "$work" || die "cannot make $work"
  local image=$work/$type.img dir=$work/$type rc
  make_image "$type" "$image"
  ( mount_image "$type" "$image" "$dir" ) || { rc=$?; rm -f "$image"; exit $rc; }
  trap 'umount_dir "$dir"; rm -f "$image"' EXIT
  trap 'exit 143' TERM INT HUP
  DISK_IMAGE_MOUNT=$dir timeout -k 10 "${DISK_IMAGE_TIMEOUT:-600}" "$@"
  rc=$?
  [ $rc = 124 ] && echo "disk_image: '$*' ran out of time (${DISK_IMAGE_TIMEOUT:-600} s)" >&2
  exit $rc
}

[ $# -ge 1 ] || die "usage: disk_image.sh with|make|mount|umount ... (see its header)"
verb=$1; shift
case "$verb" in
  with)
    [ $# -ge 3 ] || die "usage: disk_image.sh with exfat|fat WORKDIR COMMAND [ARG...]"
    enter_namespace_or_skip with "$@"
    with_image "$@" ;;
  make)
    [ $# -ge 2 ] || die "usage: disk_image.sh make exfat|fat IMAGE [MiB]"
    make_image "$@" ;;
  mount)
    [ $# = 3 ] || die "usage: disk_image.sh mount exfat|fat IMAGE DIR"
    mount_image "$@" ;;
  umount)
    [ $# = 1 ] || die "usage: disk_image.sh umount DIR"
    umount_dir "$1" ;;
  *) die "unknown verb '$verb' (with, make, mount, umount)" ;;
esac

#!/usr/bin/env bash
# Make an exFAT or FAT disk image and mount it through FUSE, as a user who
# keeps games on an external disk would have it: the caller owns every file,
# umask 077. Or an ext2 image with 128-byte inodes, whose file times have
# whole seconds (as ext2/ext3, sshfs and many network disks keep them):
# loop-mounted (the kernel's own driver) for root, through fuse2fs for an
# ordinary account or where no loop device can be had. Every step is bounded by time (fusefat ignores O_TRUNC and can
# hang on a large rm -rf), and `with` always unmounts at the end.
#
# usage:
#   disk_image.sh with exfat|fat|ext2 WORKDIR COMMAND [ARG...]
#       Makes WORKDIR/<type>.img, mounts it at WORKDIR/<type>, runs COMMAND
#       with DISK_IMAGE_MOUNT set to the mount point (its working folder is
#       the caller's), then unmounts and removes the image. Exit status:
#       COMMAND's; 77 after a line "skipped: REASON" when this account
#       cannot mount FUSE images here. When `with` or its caller is killed
#       (as ctest kills a test that runs out of time: its first process
#       alone, by SIGKILL), a guard of its own kills COMMAND, the FUSE
#       daemon and unmounts the image all the same.
#   disk_image.sh make exfat|fat|ext2 IMAGE [MiB]  (default 64 MiB, sparse)
#   disk_image.sh mount exfat|fat|ext2 IMAGE DIR   (77 + "skipped: ..." as above)
#   disk_image.sh umount DIR                       (also frees a loop device)
#
# Packages: exfatprogs, dosfstools, e2fsprogs (mkfs.exfat, mkfs.vfat,
# mkfs.ext2), exfat-fuse, fusefat, fuse2fs. The tools are found in the
# sbin folders too, which an ordinary account's login PATH leaves out. An ordinary account mounts through the
# setuid fusermount where /dev/fuse is open to it; where it is root's only,
# the account tries a user namespace of its own and skips, saying why,
# when FUSE is closed there too.
# As root, exfat-fuse insists on a block device (it mounts as fuseblk), so
# the image goes through a loop device; a user namespace cannot make one.
#
# Environment: DISK_IMAGE_TIMEOUT bounds COMMAND under `with` (seconds,
# default 600); each mount, unmount and mkfs step has its own short bound.
# DISK_IMAGE_UMASK mounts an exFAT image with another umask (0: every file
# mode 0777, as many systems mount such disks).
set -u

step_timeout=30
# How long a FUSE daemon is given to end by itself when told to.
daemon_grace=5
die() { echo "disk_image: $*" >&2; exit 1; }
skip() { echo "skipped: $*"; exit 77; }

fs_type_ok() {
  case "$1" in exfat|fat|ext2) ;; *) die "unknown disk type '$1' (exfat, fat or ext2)" ;; esac
}

# The path of a tool, from PATH or where Debian installs administration
# tools (mkfs.exfat, mkfs.vfat, mount.exfat-fuse and losetup are in
# /usr/sbin, which an ordinary account's PATH leaves out). COMMAND under
# `with` keeps the caller's PATH.
tool() {
  local name=$1 package=$2 d
  if command -v "$name" 2>/dev/null; then return 0; fi
  for d in /usr/local/sbin /usr/sbin /sbin; do
    if [ -x "$d/$name" ]; then echo "$d/$name"; return 0; fi
  done
  die "$name is missing (package $package; scripts/install_deps.sh installs it)"
}

make_image() {
  local type=$1 image=$2 mib=${3:-64} mkfs out
  local opts=()
  fs_type_ok "$type"
  case "$type" in
    exfat) mkfs=$(tool mkfs.exfat exfatprogs) || exit 1 ;;
    fat) mkfs=$(tool mkfs.vfat dosfstools) || exit 1 ;;
    # 128-byte inodes have no room for fractions of a second; the root
    # folder is the caller's, as fuse2fs checks permissions itself.
    ext2) mkfs=$(tool mkfs.ext2 e2fsprogs) || exit 1
      opts=(-q -F -I 128 -E root_owner) ;;
  esac
  rm -f "$image"
  truncate -s "${mib}M" "$image" || die "cannot make $image"
  # mkfs.ext2 warns that such inodes end in 2038: said only on failure.
  out=$(timeout -k 5 "$step_timeout" "$mkfs" "${opts[@]}" "$image" 2>&1) || die "${mkfs##*/} $image failed: $out"
}

# Whether this process may open /dev/fuse (the FUSE daemons open it
# themselves; libfuse 2 does not fall back to fusermount when it may not).
fuse_open() { { : <>/dev/fuse; } 2>/dev/null; }

# A folder's absolute path without looking into the folder itself: a FUSE
# daemon that hangs or spins blocks every look at its mount point (stat,
# mountpoint), so only the parent is resolved.
mount_path() {
  local parent
  parent=$(cd "$(dirname "$1")" 2>/dev/null && pwd -P) || return 1
  echo "$parent/$(basename "$1")"
}

# The source of the mount at a folder (the image, a loop device), read
# from the kernel's table, which never waits on the mounted file system;
# fails when nothing is mounted there.
mount_source() {
  local want
  want=$(mount_path "$1") || return 1
  awk -v want="$want" '
    function unescape(s,  out, n) {
      out = ""
      while ((n = index(s, "\\")) > 0) {
        out = out substr(s, 1, n - 1) sprintf("%c", substr(s, n + 1, 1) * 64 + substr(s, n + 2, 1) * 8 + substr(s, n + 3, 1))
        s = substr(s, n + 4)
      }
      return out s
    }
    {
      for (i = 7; $i != "-"; i++) {}
      if (unescape($5) == want) { source = unescape($(i + 2)); found = 1 }
    }
    END { if (!found) exit 1; print source }' /proc/self/mountinfo
}

is_mounted() { mount_source "$1" >/dev/null; }

# The state and start time of a process ("" when it is gone): a pid alone
# could be another process's by the time it is looked at again.
proc_state() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  s=${s##*) }
  local f
  read -ra f <<<"$s"
  echo "${f[0]} ${f[19]}"
}
started_at() { local s; s=$(proc_state "$1"); echo "${s#* }"; }
# alive PID START: that very process runs (a zombie does not).
alive() {
  local s
  s=$(proc_state "$1")
  [ -n "$s" ] && [ "${s%% *}" != Z ] && [ "${s#* }" = "$2" ]
}

# The FUSE daemon serving DIR from SOURCE: the fusefat or exfat-fuse
# process of this account whose arguments name both.
daemon_of() {
  local source=$1 dir=$2 p a args has_source has_dir
  for p in /proc/[0-9]*; do
    [ -O "$p" ] || continue
    { mapfile -d '' args <"$p/cmdline"; } 2>/dev/null || continue
    [ ${#args[@]} -gt 2 ] || continue
    case "${args[0]##*/}" in fusefat|mount.exfat-fuse|exfat-fuse|fuse2fs) ;; *) continue ;; esac
    has_source='' has_dir=''
    for a in "${args[@]}"; do
      [ "$a" = "$source" ] && has_source=1
      [ "$a" = "$dir" ] && has_dir=1
    done
    if [ -n "$has_source" ] && [ -n "$has_dir" ]; then echo "${p#/proc/}"; return 0; fi
  done
  return 1
}

mount_image() {
  local type=$1 image=$2 dir=$3 dev out rc prog
  fs_type_ok "$type"
  [ -f "$image" ] || die "no image $image"
  mkdir -p "$dir" || die "cannot make $dir"
  if [ "$type" = ext2 ] && [ "$(id -u)" = 0 ] && [ -z "${DISK_IMAGE_IN_NS:-}" ] && mount_loop "$image" "$dir"; then
    return 0
  fi
  fuse_open || skip "FUSE: /dev/fuse is not open to uid $(id -u) (it is root's only here)"
  local uid gid
  uid=$(id -u) gid=$(id -g)
  case "$type" in
    exfat)
      prog=$(tool mount.exfat-fuse exfat-fuse) || exit 1
      dev=$image
      if [ "$(id -u)" = 0 ]; then
        # As (namespace) root exfat-fuse mounts a block device only.
        local losetup
        losetup=$(tool losetup mount) || exit 1
        dev=$(timeout -k 5 "$step_timeout" "$losetup" --find --show "$image" 2>/dev/null) \
          || skip "exFAT through FUSE needs a loop device as root, and losetup cannot make one here"
      fi
      out=$(timeout -k 5 "$step_timeout" "$prog" -o "uid=$uid,gid=$gid,umask=${DISK_IMAGE_UMASK:-077}" "$dev" "$dir" 2>&1)
      rc=$?
      if [ $rc != 0 ] && [ "$dev" != "$image" ]; then "$losetup" -d "$dev" 2>/dev/null; fi
      # exfat-fuse always asks for allow_other (which fusermount grants an
      # ordinary account only where /etc/fuse.conf says user_allow_other),
      # and for an ordinary account adds user=NAME, which Debian's
      # fusermount does not know.
      if [ $rc != 0 ] && [ "$(id -u)" != 0 ] && grep -q '^fusermount: ' <<<"$out"; then
        skip "exFAT through FUSE as an ordinary user: fusermount refuses exfat-fuse's options here ($(grep -m1 '^fusermount: ' <<<"$out"))"
      fi ;;
    ext2)
      prog=$(tool fuse2fs fuse2fs) || exit 1
      out=$(timeout -k 5 "$step_timeout" "$prog" "$image" "$dir" 2>&1)
      rc=$? ;;
    fat)
      prog=$(tool fusefat fusefat) || exit 1
      # rw+ mounts read-write; fusefat's files are its caller's, mode 0700.
      out=$(timeout -k 5 "$step_timeout" "$prog" -o "rw+,umask=077" "$image" "$dir" 2>&1)
      rc=$? ;;
  esac
  if [ $rc != 0 ] || ! is_mounted "$dir"; then
    die "mounting the $type image $image at $dir failed: $(echo "$out" | tail -n 3)"
  fi
}

# Mounts the ext2 IMAGE at DIR through a loop device with the kernel's own
# driver (root only): false, the loop device freed, where that cannot be.
mount_loop() {
  local image=$1 dir=$2 losetup dev
  losetup=$(tool losetup mount) || return 1
  dev=$(timeout -k 5 "$step_timeout" "$losetup" --find --show "$image" 2>/dev/null) || return 1
  if timeout -k 5 "$step_timeout" mount -t ext2 "$dev" "$dir" 2>/dev/null; then return 0; fi
  "$losetup" -d "$dev" 2>/dev/null
  return 1
}

# Unmounts DIR, every step bounded; a mount still busy after its bound is
# detached lazily so that nothing hangs on it.
umount_dir() {
  local dir=$1 src fusermount
  src=$(mount_source "$dir") || return 0
  fusermount=$(command -v fusermount || command -v fusermount3)
  if ! { [ -n "$fusermount" ] && timeout -k 5 "$step_timeout" "$fusermount" -u "$dir" 2>/dev/null; } \
      && ! timeout -k 5 "$step_timeout" umount "$dir" 2>/dev/null; then
    { [ -n "$fusermount" ] && timeout -k 5 "$step_timeout" "$fusermount" -u -z "$dir" 2>/dev/null; } \
      || timeout -k 5 "$step_timeout" umount -l "$dir" 2>/dev/null \
      || { echo "disk_image: cannot unmount $dir" >&2; return 1; }
  fi
  case "$src" in
    /dev/loop*) timeout -k 5 "$step_timeout" "$(tool losetup mount)" -d "$src" 2>/dev/null || true ;;
  esac
}

# Ends the FUSE daemon PID (started at START), told first, then killed: a
# stopped or spinning daemon (fusefat after a killed install) never ends
# by itself.
end_daemon() {
  local pid=$1 start=$2 sig deadline
  for sig in TERM KILL; do
    alive "$pid" "$start" || return 0
    kill "-$sig" "$pid" 2>/dev/null
    kill -CONT "$pid" 2>/dev/null
    deadline=$((SECONDS + daemon_grace))
    while [ $SECONDS -lt $deadline ]; do
      alive "$pid" "$start" || return 0
      sleep 0.1
    done
  done
  echo "disk_image: the FUSE daemon $pid does not end" >&2
}

# The clean-up of `with`, run by its guard: the command's processes, the
# FUSE daemon, the mount, the loop device and the image. The image's
# contents are thrown away, so the daemon need not write them out first.
clean_up() {
  local dir=$1 image=$2 cmd src daemon
  cmd=$(cat "$state/cmd" 2>/dev/null)
  # timeout, which runs COMMAND, leads a process group of its own.
  [ -n "$cmd" ] && kill -KILL -- "-$cmd" 2>/dev/null
  src=$(mount_source "$dir")
  # The daemon names its image, or the loop device it was given.
  case "$src" in /dev/loop*) daemon=$(daemon_of "$src" "$dir") ;; *) daemon=$(daemon_of "$image" "$dir") ;; esac
  [ -n "$daemon" ] && end_daemon "$daemon" "$(started_at "$daemon")"
  umount_dir "$dir"
  case "$src" in
    /dev/loop*) timeout -k 5 "$step_timeout" "$(tool losetup mount)" -d "$src" 2>/dev/null || true ;;
  esac
  rm -f "$image"
  is_mounted "$dir" || rmdir "$dir" 2>/dev/null
}

# The guard of `with`, started before the image is mounted: waits until
# `with` ends, or its caller, or `with` says it is done, then cleans up. A
# session of its own, its parent gone at once: whatever kills the test's
# processes leaves it be.
guard() {
  local with=$1 with_start=$2 caller=$3 caller_start=$4 dir=$5 image=$6
  state=$7
  echo $$ >"$state/guard.new" && mv "$state/guard.new" "$state/guard"
  while alive "$with" "$with_start" && alive "$caller" "$caller_start" && [ ! -e "$state/end" ]; do
    sleep 0.2
  done
  clean_up "$dir" "$image"
  # A killed caller leaves its work folder behind; emptied, it goes too.
  alive "$caller" "$caller_start" || rmdir "$(dirname "$image")" 2>/dev/null
  rm -rf "$state"
}

# Re-runs this script in a user namespace of the caller's own when the
# account itself may not open /dev/fuse; skips when FUSE is closed there too.
enter_namespace_or_skip() {
  [ -n "${DISK_IMAGE_IN_NS:-}" ] && return 0
  fuse_open && return 0
  # Root mounts ext2 through a loop device, which a namespace cannot make.
  [ "$2" = ext2 ] && [ "$(id -u)" = 0 ] && return 0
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
  local image=$work/$type.img dir=$work/$type rc deadline guard_pid guard_start
  state=$work/.$type.guard
  rm -rf "$state" && mkdir "$state" || die "cannot make $state"
  ( setsid bash "$0" guard "$$" "$(started_at $$)" "$PPID" "$(started_at "$PPID")" "$dir" "$image" "$state" \
      </dev/null >/dev/null 2>&1 & )
  deadline=$((SECONDS + step_timeout))
  while [ $SECONDS -lt $deadline ]; do
    [ -s "$state/guard" ] && break
    sleep 0.1
  done
  guard_pid=$(cat "$state/guard" 2>/dev/null)
  guard_start=$( [ -n "$guard_pid" ] && started_at "$guard_pid")
  [ -n "$guard_start" ] || die "the guard of $dir did not start"
  # The guard cleans up; `with` waits for it, bounded.
  finish() {
    [ -n "${cmd:-}" ] && kill -TERM -- "-$cmd" 2>/dev/null
    : >"$state/end"
    deadline=$((SECONDS + step_timeout * 4))
    while [ $SECONDS -lt $deadline ]; do
      alive "$guard_pid" "$guard_start" || return 0
      sleep 0.1
    done
    echo "disk_image: cleaning up $dir took over $((step_timeout * 4)) s" >&2
  }
  trap 'finish' EXIT
  trap 'exit 143' TERM INT HUP
  make_image "$type" "$image"
  ( mount_image "$type" "$image" "$dir" ) || exit $?
  # In the background so that a signal to `with` is handled while COMMAND
  # runs; its standard input kept, and a subshell, which leaves SIGINT and
  # SIGQUIT as they were (bash ignores them in a simple command run so).
  ( DISK_IMAGE_MOUNT=$dir exec timeout -k 10 "${DISK_IMAGE_TIMEOUT:-600}" "$@" ) 0<&0 &
  cmd=$!
  echo "$cmd" >"$state/cmd"
  wait "$cmd"
  rc=$?
  cmd=
  [ $rc = 124 ] && echo "disk_image: '$*' ran out of time (${DISK_IMAGE_TIMEOUT:-600} s)" >&2
  exit $rc
}

[ $# -ge 1 ] || die "usage: disk_image.sh with|make|mount|umount ... (see its header)"
verb=$1; shift
case "$verb" in
  with)
    [ $# -ge 3 ] || die "usage: disk_image.sh with exfat|fat|ext2 WORKDIR COMMAND [ARG...]"
    enter_namespace_or_skip with "$@"
    with_image "$@" ;;
  make)
    [ $# -ge 2 ] || die "usage: disk_image.sh make exfat|fat|ext2 IMAGE [MiB]"
    make_image "$@" ;;
  mount)
    [ $# = 3 ] || die "usage: disk_image.sh mount exfat|fat|ext2 IMAGE DIR"
    mount_image "$@" ;;
  umount)
    [ $# = 1 ] || die "usage: disk_image.sh umount DIR"
    umount_dir "$1" ;;
  guard)
    [ $# = 7 ] || die "usage: disk_image.sh guard (started by with)"
    guard "$@" ;;
  *) die "unknown verb '$verb' (with, make, mount, umount)" ;;
esac

#!/usr/bin/env bash
# A disk test killed part-way, as ctest kills one that runs out of time
# (SIGKILL to its first process alone), as a killed ctest or install kills
# them all (the whole process group), and with its FUSE daemon stopped (a
# daemon that spins or hangs blocks every look at its mount point): within
# a bound, its command, its FUSE daemon, its mount and its image are gone,
# and the next test on such a disk passes. A test that ends by itself
# while its daemon hangs ends within a bound too.
# A disk the kernel mounts itself (ext2 for root, through a loop device)
# has no daemon to stop: only the cases without one are run there.
# usage: disk_image_test.sh exfat|fat|ext2...
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
io=$(mktemp -d)
trap 'rm -rf "$io"' EXIT
# Every bound of disk_image.sh is far shorter (30 s a step, 5 s a daemon).
bound=120
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# The FUSE daemon serving the folder: its arguments name the folder.
daemon_at() {
  local p args a prog
  for p in /proc/[0-9]*; do
    { mapfile -d '' args <"$p/cmdline"; } 2>/dev/null || continue
    prog=${args[0]:-}
    case "${prog##*/}" in fusefat|mount.exfat-fuse|fuse2fs) ;; *) continue ;; esac
    for a in "${args[@]}"; do [ "$a" = "$1" ] && { echo "${p#/proc/}"; return 0; }; done
  done
  return 1
}
mounted() { awk -v d="$1" '$5 == d { found = 1 } END { exit !found }' /proc/self/mountinfo; }
# Whether the mount at the folder is the kernel's own, with no FUSE daemon.
kernel_mount() {
  awk -v d="$1" '$5 == d { for (i = 7; $i != "-"; i++) {} if ($(i + 1) !~ /^fuse/) found = 1 } END { exit !found }' \
    /proc/self/mountinfo
}

# What is left of a test whose disk was DIR, its command PID: "" when nothing.
left() {
  local dir=$1 pid=$2 daemon=$3 what=()
  mounted "$dir" && what+=("the mount $dir")
  [ -n "$daemon" ] && [ -d "/proc/$daemon" ] &&
    what+=("the FUSE daemon $daemon ($( { tr '\0' ' ' <"/proc/$daemon/cmdline"; } 2>/dev/null))")
  [ -d "/proc/$pid" ] && what+=("the test's command $pid")
  [ -e "$(dirname "$dir")/$(basename "$dir").img" ] && what+=("the image $(dirname "$dir")/$(basename "$dir").img")
  echo "${what[*]}"
}

# Waits until nothing is left, bounded; fails naming what is.
gone_in_time() {
  local case=$1 dir=$2 pid=$3 daemon=$4 deadline rest
  deadline=$((SECONDS + bound))
  while [ $SECONDS -lt $deadline ]; do
    rest=$(left "$dir" "$pid" "$daemon")
    [ -z "$rest" ] && return 0
    sleep 0.2
  done
  fail "$case: $bound s after, still there: $rest"
  # Not left for the next cases.
  [ -n "$daemon" ] && kill -KILL "$daemon" 2>/dev/null
  kill -KILL "$pid" 2>/dev/null
  mounted "$dir" && { fusermount -u -z "$dir" 2>/dev/null || umount -l "$dir" 2>/dev/null; }
  return 1
}

# One case: the disk type; how the test ends (top: its first process
# killed; group: all its processes killed; ends: its command ends by
# itself); whether its FUSE daemon is stopped first.
run_case() {
  local type=$1 how=$2 stop=$3 case="$1 $2${3:+ with the daemon stopped}" ready=$io/ready pid deadline top dir daemon rc
  rm -f "$ready"
  # The command says where its disk is and what it runs as, then waits
  # (or, for "ends", stops a moment after the daemon is stopped).
  # shellcheck disable=SC2016
  setsid bash "$here/on_disk.sh" "$type" bash -c \
    'echo x >"$DATA_DISK/file"; sleep 300 & echo "$DATA_DISK $!" >"$1.new"; mv "$1.new" "$1"; wait' \
    ready "$ready" >"$io/out" 2>&1 &
  top=$!
  deadline=$((SECONDS + bound))
  while [ $SECONDS -lt $deadline ]; do
    [ -s "$ready" ] && break
    if ! kill -0 "$top" 2>/dev/null; then
      wait "$top"
      rc=$?
      if [ $rc = 77 ]; then
        echo "$case: $(grep '^skipped: ' "$io/out")"
        return 77
      fi
      fail "$case: the test ended before its command ran (status $rc): $(cat "$io/out")"
      return 1
    fi
    sleep 0.1
  done
  [ -s "$ready" ] || { fail "$case: its command did not start in $bound s"; kill -KILL -- "-$top"; return 1; }
  read -r dir pid <"$ready"
  if kernel_mount "$dir"; then
    daemon='' kernel=1
  else
    daemon=$(daemon_at "$dir") || { fail "$case: no FUSE daemon serves $dir"; kill -KILL -- "-$top"; return 1; }
  fi
  if [ -n "$stop" ]; then
    kill -STOP "$daemon"
    # A process of the test's stuck on the disk, as the daemon hangs.
    (ls "$dir" >/dev/null 2>&1 &)
  fi
  case "$how" in
    top) kill -KILL "$top" ;;
    group) kill -KILL -- "-$top" ;;
    ends)
      kill -TERM "$pid"
      deadline=$((SECONDS + bound))
      while [ $SECONDS -lt $deadline ]; do
        kill -0 "$top" 2>/dev/null || break
        sleep 0.2
      done
      if kill -0 "$top" 2>/dev/null; then
        fail "$case: the test did not end in $bound s after its command ended"
        kill -KILL -- "-$top"
      fi ;;
  esac
  wait "$top" 2>/dev/null
  gone_in_time "$case" "$dir" "$pid" "$daemon"
}

skipped_types=0
for type in "$@"; do
  skipped='' kernel=''
  for c in "top " "group " "top stop" "group stop" "ends stop"; do
    read -r how stop <<<"$c"
    [ -n "$stop" ] && [ -n "$kernel" ] && continue
    run_case "$type" "$how" "$stop"
    [ $? = 77 ] && { skipped=1; break; }
  done
  [ -n "$skipped" ] && { skipped_types=$((skipped_types + 1)); continue; }
  # The next test on such a disk.
  # shellcheck disable=SC2016
  out=$(bash "$here/on_disk.sh" "$type" bash -c 'echo next >"$DATA_DISK/f" && cat "$DATA_DISK/f"' 2>&1)
  rc=$?
  [ $rc = 0 ] && [ "$out" = next ] || fail "$type: the next test after the killed ones: status $rc, said: $out"
done
[ $status = 0 ] && [ "$skipped_types" = $# ] && exit 77
exit $status

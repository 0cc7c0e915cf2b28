#!/usr/bin/env bash
# A game file's first write copies it from the read-only game folder into
# the data folder. Runs the lifted w32overlay guest on a game folder with a
# large data\big.pak and catches a copy of the game in the middle of that
# copy (stopped with SIGSTOP once a part of it is on disk):
#   killed: the copy is killed with SIGKILL; the next run's listing of data\
#           shows the game's own files only (Windows has no half-made copy
#           of a file), and after that run the data folder keeps nothing of
#           the cut copy; the same for a cut copy that a process now gone
#           left beside the file, as earlier versions made them;
#   live:   a second copy of the game starts on the same data folder while
#           the first is stopped; it lists the game's files only, and must
#           not take the first copy's work away: let go on, the first one
#           finishes its write, with every byte of the file;
#   full:   the data folder's disk is full (a tmpfs in a mount namespace of
#           its own): the copy cannot be made, and the open answers
#           ERROR_DISK_FULL (112), not ERROR_FILE_NOT_FOUND, for the file is
#           there. Skipped (status 77, saying why) but as root.
# With SECOND_DISK (tests/disks/on_disk.sh second), the data folder's
# copies of game files are linked onto that disk, where a copy is made
# beside its file.
# usage: run_cutcopy.sh launcher module exe killed|live|full
set -uo pipefail
shopt -s globstar nullglob dotglob
launcher=$1 module=$2 exe=$3 what=$4
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  chmod -R u+w "$work"
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data
data=$XDG_DATA_HOME/w32overlay
game=$work/game
size=$((32 << 20))
mkdir -p "$game/data"
cp "$exe" "$game/w32overlay.exe"
head -c $size /dev/urandom >"$game/data/big.pak"
printf 'readme\n' >"$game/data/readme.txt"
chmod -R a-w "$game"
status=0

fail() {
  echo "FAIL: $*"
  status=1
}

options=(--module "$module" --exe "$game/w32overlay.exe" --game "$game" --guest-dir 'C:\Games\w32overlay')

# A data folder made anew; with SECOND_DISK its copies of game files are
# there.
second=${SECOND_DISK:+$SECOND_DISK/install}
fresh_data() {
  rm -rf "$data"
  [ -n "$second" ] || return 0
  rm -rf "$second"
  mkdir -p "$data" "$second"
  ln -s "$second" "$data/install"
}
fresh_data

# Whether the data folder holds a part of big.pak's copy: a file with bytes
# in it that is neither the finished copy nor a file every run makes.
partial() {
  for f in "$data"/** ${second:+"$second"/**}; do
    [[ -f $f && -s $f && $f != "$data/install/data/big.pak" && $f != "$second/data/big.pak" &&
      $f != "$data/registry.txt" ]] && return 0
  done
  return 1
}

# Starts a copy writing data\big.pak and stops it in the middle of the copy;
# sets $copier to its process id. A copy that got through before it was
# stopped is run again (a few times at most).
catch_copy() {
  for _ in $(seq 10); do
    fresh_data
    # The process is the launcher itself, so that the signals reach the game.
    "$launcher" "${options[@]}" -- write 'data\big.pak' >"$work/copier.out" 2>"$work/copier.err" &
    copier=$!
    pids+=("$copier")
    local deadline=$((SECONDS + 60))
    while kill -0 "$copier" 2>/dev/null && ((SECONDS < deadline)); do
      partial || continue
      kill -STOP "$copier"
      if [ ! -e "$data/install/data/big.pak" ] && partial; then
        echo "caught the copy with $(du -sm "$data" | cut -f1) MB in the data folder"
        return 0
      fi
      kill -CONT "$copier"
    done
    kill -9 "$copier" 2>/dev/null
    wait "$copier"
  done
  fail "no copy was caught in the middle"
  return 1
}

# The listing of data\ a run of the game prints.
expect_listing() {
  local got
  got=$(timeout 120 "$launcher" "${options[@]}" -- list 'data\*.*' 2>"$work/list.err")
  if [ "$got" = $'.\n..\nbig.pak\nreadme.txt' ]; then
    echo "ok: data\\*.* lists the game's files"
  else
    fail "data\\*.* listed:"
    echo "$got"
    cat "$work/list.err"
  fi
}

# Files of the data folder with bytes in them other than the finished copy,
# the registry and the folder's identity: a cut copy of any size.
leftovers() {
  find -L "$data" -type f -size +0 ! -path "$data/install/data/big.pak" ! -path "$data/registry.txt" \
    ! -path "$data/.talvo-folder-id"
}

if [ "$what" = killed ]; then
  sleep 0 &
  gone=$!
  wait $gone
  mkdir -p "$data/install/data"
  head -c $((2 << 20)) /dev/zero >"$data/install/data/big.pak.talvo-copy-$gone-1"
  expect_listing
  left=$(leftovers)
  [ -z "$left" ] || fail "an earlier cut copy is still in the data folder: $left"
  catch_copy || exit 1
  kill -9 "$copier"
  wait "$copier"
  expect_listing
  left=$(leftovers)
  [ -z "$left" ] || fail "the cut copy is still in the data folder: $left"
  [ ! -e "$data/install/data/big.pak" ] || fail "a cut copy became the game's file"
elif [ "$what" = live ]; then
  catch_copy || exit 1
  expect_listing
  kill -CONT "$copier"
  wait "$copier"
  rc=$?
  out=$(cat "$work/copier.out")
  [ $rc = 0 ] && [ "$out" = $'writing\nwritten, size='$size ] || {
    fail "the first copy ended with $rc and printed '$out'; its standard error:"
    cat "$work/copier.err"
  }
  cmp -s <(tail -c +2 "$game/data/big.pak") <(tail -c +2 "$data/install/data/big.pak") ||
    fail "the finished copy differs from the game's file"
  left=$(leftovers)
  [ -z "$left" ] || fail "a copy was left in the data folder: $left"
elif [ "$what" = full ]; then
  mkdir -p "$XDG_DATA_HOME"
  # Only root's mount namespace gives a tmpfs here: in a user namespace of
  # an ordinary user the folders on the way to the data folder belong to
  # nobody, and the launcher rightly refuses such a data folder. There the
  # file-size limit (ulimit -f 0) stands in for the full disk: the copy
  # fails the same way, with EFBIG where the disk says ENOSPC.
  if [ "$(id -u)" != 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "skipped: the full tmpfs needs root's mount namespace (unshare --mount); the file-size limit stands in"
    out=$( (ulimit -f 0 && exec "$launcher" "${options[@]}" -- write 'data\readme.txt') 2>"$work/full.err")
    rc=$?
    [ $rc = 1 ] && [ "$out" = $'writing\nwrite failed, error=112' ] || {
      fail "under a file-size limit of 0 the write ended with $rc and printed '$out'; its standard error:"
      cat "$work/full.err"
    }
    exit $status
  fi
  # The disk is filled to its last page before the game starts.
  # shellcheck disable=SC2016
  out=$(unshare --mount bash -c '
    mount -t tmpfs -o size=256k tmpfs "$XDG_DATA_HOME" || exit 90
    head -c 1M /dev/zero >"$XDG_DATA_HOME/fill" 2>/dev/null
    exec "$@"' full "$launcher" "${options[@]}" -- write 'data\readme.txt' 2>"$work/full.err")
  rc=$?
  [ $rc != 90 ] || { echo "skipped: no tmpfs could be mounted in the namespace"; exit 77; }
  [ $rc = 1 ] && [ "$out" = $'writing\nwrite failed, error=112' ] || {
    fail "on a full disk the write ended with $rc and printed '$out'; its standard error:"
    cat "$work/full.err"
  }
else
  echo "usage: run_cutcopy.sh launcher module exe killed|live|full"
  exit 2
fi
exit $status

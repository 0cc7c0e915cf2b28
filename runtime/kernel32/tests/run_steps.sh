#!/usr/bin/env bash
# File steps of the guest w32steps through the launcher, each case a row:
# what the data folder and the game folder hold, the steps, and the lines
# the game must see.
#   here:   on the build's disk: a file's last write and access times as
#           the host keeps them, kept by a move; an installed file of a
#           name beyond ASCII written (its copy takes the install tree's
#           spelling: one name is listed, not two); installed files moved
#           (by their names or their folder's) keep their times and take
#           writes, though the install tree is read-only on the host;
#           an installed file copied onto itself by another case of its
#           name; a changed installed file deleted or moved while the
#           data folder's .gone cannot be added to; a .gone ending in
#           part of a line, added to.
#   second: C:\saves on another disk (run under tests/disks/on_disk.sh
#           second, SECOND_DISK), where a move is a copy and a delete:
#           the times kept, a folder refused, two copies of the game moving
#           onto the same names, and a disk too full for the copy (of a
#           file moved there, of an installed folder renamed to another
#           case with its overlay there).
#   nolinks: on the build's disk with link() failing as on a disk without
#           hard links (nolink_lib preloaded): two copies of the game
#           copying onto the same names, failing if the file exists.
#   order:  a changed installed file deleted, the calls recorded (the
#           library CALLS_LIB names, preloaded into the launcher): .gone
#           kept on the disk before the overlay copy is removed, so that
#           a crash between the two never brings back the installed file.
#   gonefull: the data folder on a tmpfs (SECOND_DISK, on_disk.sh second)
#           filled up while the game deletes installed files: the line of
#           .gone that crosses into a page the disk has not got fails the
#           delete (ERROR_DISK_FULL), and once there is room again a delete
#           that answers 1 hides its file, in that run and the next.
#   unmounted: the data folder a disk's mount point (DATA_DISK, on_disk.sh
#           ext4|fat), the disk unmounted lazily mid-run: an installed file
#           deleted or moved then fails, and nothing is written in the
#           empty mount point.
#   listings: the data folder on a disk of whole-second file times
#           (DATA_DISK, on_disk.sh ext2), a folder of the drive changed by
#           the host while the game runs without its time showing it: the
#           game finds the names it has now, in any case, not those of a
#           listing it read before (Windows finds names in the folder
#           itself: CreateFile, "not case-sensitive").
#   refused: a disk that refuses what the game writes, through the same
#           library (CALLS_FAIL_*): a flush failing (a server's disk full
#           under sshfs, its write-back failing), and every write to the
#           data folder failing with the user's quota used up.
# Windows' answers: MoveFile: "the MoveFile function will fail on directory
# moves when the destination is on a different volume"
# (ERROR_NOT_SAME_DEVICE, 17); "The new name must not already exist"; a
# move between volumes copies then deletes, and a copy that fails leaves
# the source as it was (MoveFileEx, MOVEFILE_COPY_ALLOWED). GetFileTime and
# WIN32_FIND_DATA: ftLastWriteTime, ftLastAccessTime. A move keeps the
# file's attributes, FILE_ATTRIBUTE_READONLY among them: on one volume it
# renames the file, whose attributes go with it; to another "the function
# simulates the move by using the CopyFile and DeleteFile functions"
# (MoveFileEx), and CopyFile: "File attributes for the existing file are
# copied to the new file". So a file that took writes before its move
# takes them after it, and a read-only one stays read-only. CopyFile of a
# file onto itself fails (ERROR_SHARING_VIOLATION, 32): it holds the file
# open for reading while it opens it to replace it.
# FlushFileBuffers: "Flushes the buffers of a specified file and causes all
# buffered data to be written to a file"; a flush the disk refuses has not
# done that, and fails as the write would (ERROR_DISK_FULL, 112, for a full
# disk or quota: "There is not enough space on the disk").
# usage: run_steps.sh here|second|nolinks|order|refused|gonefull|unmounted|listings launcher module exe
set -uo pipefail
where=$1 launcher=$2 module=$3 exe=$4
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
status=0
named=() # the launcher's --name, where the data folder is named otherwise
fail() {
  echo "FAIL: $*"
  status=1
}
export XDG_DATA_HOME=$work/data
drive=$XDG_DATA_HOME/w32steps/drive_c
game=$work/game
second=
if [ "$where" = second ]; then
  [ -n "${SECOND_DISK:-}" ] || { echo "run it through tests/disks/on_disk.sh second" >&2; exit 2; }
  second=$(mktemp -d "$SECOND_DISK/second.XXXXXX")
elif [ "$where" = gonefull ]; then
  [ -n "${SECOND_DISK:-}" ] || { echo "run it through tests/disks/on_disk.sh second" >&2; exit 2; }
  XDG_DATA_HOME=$(mktemp -d "$SECOND_DISK/data.XXXXXX")
  drive=$XDG_DATA_HOME/w32steps/drive_c
elif [ "$where" = listings ]; then
  [ -n "${DATA_DISK:-}" ] || { echo "run it through tests/disks/on_disk.sh ext2" >&2; exit 2; }
  XDG_DATA_HOME=$(mktemp -d "$DATA_DISK/data.XXXXXX")
  drive=$XDG_DATA_HOME/w32steps/drive_c
fi

# A fresh data folder and game folder for each case, the game folder
# read-only as an installed game has it, its file with the times of timed.
fresh() {
  [ -d "$game" ] && chmod -R u+w "$game"
  rm -rf "$XDG_DATA_HOME" "$game"
  mkdir -p "$drive" "$game/Karten"
  printf 'alt' >"$game/Karten/Ölfeld.map"
  stamp "$game/Karten/Ölfeld.map"
  chmod -R a-w "$game"
  if [ -n "$second" ]; then
    rm -rf "${second:?}/saves"
    mkdir "$second/saves"
    ln -s "$second/saves" "$drive/saves"
  fi
}

stamp() { # path
  touch -m -d '2001-02-03 04:05:06.5 UTC' "$1"
  touch -a -d '2003-04-05 06:07:08.25 UTC' "$1"
}
# A file of the drive with its last write and access times set.
timed() { # name text
  printf '%s' "$2" >"$drive/$1"
  stamp "$drive/$1"
}
times_line() { # guest name
  echo "$1: write 2001-02-03 04:05:06.500 access 2003-04-05 06:07:08.250 listed write 2001-02-03 04:05:06.500 access 2003-04-05 06:07:08.250"
}

# What the run printed and its exit status against the lines it must print.
judge() { # case expected exit-status
  local got
  got="$(cat "$work/out")
exit=$3"
  [ "$got" = "$2
exit=0" ] || fail "$1: printed
$got
not
$2
exit=0
its standard error: $(cat "$work/err")"
}

steps() { # case expected steps...
  local name=$1 want=$2
  shift 2
  timeout 120 "$launcher" --module "$module" --exe "$exe" --game "$game" --guest-dir 'C:\Games\w32steps' "${named[@]}" -- "$@" \
    >"$work/out" 2>"$work/err"
  judge "$name" "$want" $?
}

# The steps run with their pauses: at the n-th "paused" the host runs the
# n-th command of the array the variable actions names, then lets the game
# go on.
paused_steps() { # case expected actions steps...
  local name=$1 want=$2 rc pid i
  local -n paused_acts=$3
  shift 3
  rm -f "$work/in"
  mkfifo "$work/in"
  timeout 120 "$launcher" --module "$module" --exe "$exe" --game "$game" --guest-dir 'C:\Games\w32steps' "${named[@]}" -- "$@" \
    <"$work/in" >"$work/out" 2>"$work/err" &
  pid=$!
  pids+=("$pid")
  exec 9>"$work/in"
  for ((i = 0; i < ${#paused_acts[@]}; i++)); do
    while [ "$(grep -c '^paused$' "$work/out")" -le "$i" ] && kill -0 "$pid" 2>/dev/null; do sleep 0.02; done
    eval "${paused_acts[i]}"
    echo >&9
  done
  exec 9>&-
  wait "$pid"
  rc=$?
  pids=("${pids[@]/$pid/}")
  judge "$name" "$want" $rc
}

# The unchanged installed file moved, as it is or by its folder (from, to):
# found by its new name (file) with its times, not read-only, and written.
moved() { # case from to file
  fresh
  steps "$1" "$(times_line 'Karten\%D6lfeld.map')
move=1 0
$(times_line "$4")
attrib=128 0
write=1 0
$4: \"neu\"" \
    times 'Karten\%D6lfeld.map' move "$2" "$3" times "$4" attrib "$4" write "$4" neu show "$4"
}

# The installed file made read-only by the game, then moved to to: still
# read-only, and refusing writes.
moved_read_only() { # case to
  fresh
  steps "$1" "readonly=1 0
move=1 0
attrib=1 0
write=0 5
$2: \"alt\"" \
    readonly 'Karten\%D6lfeld.map' move 'Karten\%D6lfeld.map' "$2" attrib "$2" write "$2" neu show "$2"
}

# Two copies of the game move (how: move) or copy failing if the file
# exists (copy) their own files onto the same names in C:\saves at the same
# moment: each name is taken once, and no file is lost or replaced.
race() { # how
  local how=$1 n=100 t i won=0 out texts
  fresh
  mkdir -p "$drive/saves"
  for t in a b; do
    # Files long enough that a move is mostly its copy: two copies at the
    # same name are at once in the window between the look and the copy's
    # placing.
    for ((i = 0; i < n; i++)); do
      { printf '%s%d\n' $t $i; head -c 200000 /dev/zero; } >"$drive/$t$i.sav"
    done
    rm -f "$work/$t.in"
    mkfifo "$work/$t.in"
    timeout 120 "$launcher" --module "$module" --exe "$exe" --game "$game" -- race $n $t "$how" \
      <"$work/$t.in" >"$work/$t.out" 2>"$work/$t.err" &
    pids+=("$!")
  done
  exec 7>"$work/a.in" 8>"$work/b.in"
  # Both have started: they begin together.
  for ((i = 0; i < 600; i++)); do
    grep -q ready "$work/a.out" && grep -q ready "$work/b.out" && break
    kill -0 "${pids[0]}" 2>/dev/null && kill -0 "${pids[1]}" 2>/dev/null || break
    sleep 0.1
  done
  echo go >&7
  echo go >&8
  exec 7>&- 8>&-
  for t in a b; do
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
    out=$(cat "$work/$t.out")
    if [[ $out =~ ^ready.won=([0-9]+)$ ]]; then
      won=$((won + BASH_REMATCH[1]))
    else
      fail "racing copy $t ($how) printed '$out'; its standard error: $(cat "$work/$t.err")"
    fi
  done
  [ "$won" = $n ] || fail "the two copies put $won files ($how) onto $n names: one replaced the other's file"
  [ "$(find -L "$drive/saves" -type f | wc -l)" = $n ] || fail "$(find -L "$drive/saves" -type f | wc -l) files in C:\saves ($how), not $n"
  if [ "$how" = move ]; then
    texts=$(for f in "$drive"/*.sav "$drive"/saves/*.sav; do [ -f "$f" ] && head -n 1 "$f"; done)
    [ "$(sort -u <<<"$texts" | wc -l)" = $((2 * n)) ] && [ "$(wc -l <<<"$texts")" = $((2 * n)) ] ||
      fail "after the race: $(wc -l <<<"$texts") files, $(sort -u <<<"$texts" | wc -l) texts, not $((2 * n)) of each: a file lost"
  fi
  [ -z "$(find -L "$drive/saves" -type f -size -200001c)" ] || fail "files in C:\saves not whole ($how)"
}

if [ "$where" = here ]; then
  fresh
  timed t.sav kept
  steps "times, moved within the drive" "$(times_line 'C:\t.sav')
move=1 0
$(times_line 'C:\t2.sav')" \
    times 'C:\t.sav' move 'C:\t.sav' 'C:\t2.sav' times 'C:\t2.sav'

  fresh
  steps "an installed file of a name beyond ASCII, written" 'write=1 0
list: %D6lfeld.map
Karten\%D6lfeld.map: "neu"' \
    write 'Karten\%D6lfeld.map' neu list 'Karten\*' show 'Karten\%D6lfeld.map'
  left=$(cd "$XDG_DATA_HOME/w32steps/install" && find . -type f | sort)
  [ "$left" = "./Karten/Ölfeld.map" ] || fail "the installed file's copy: $left, not ./Karten/Ölfeld.map"

  moved "an installed file moved within the drive" 'Karten\%D6lfeld.map' 'C:\moved.map' 'C:\moved.map'
  moved "an installed file renamed to another case" 'Karten\%D6lfeld.map' 'karten\%F6lfeld.map' 'karten\%F6lfeld.map'
  moved "an installed folder moved within the drive" 'Karten' 'C:\Maps' 'C:\Maps\%D6lfeld.map'
  moved "an installed folder renamed to another case" 'Karten' 'KARTEN' 'KARTEN\%D6lfeld.map'
  moved_read_only "an installed file made read-only, moved within the drive" 'C:\moved.map'

  # The same file by another case of its name, the case of a letter beyond
  # ASCII among them.
  fresh
  steps "an installed file copied onto itself" 'copy=0 32
copy=0 32
list: %D6lfeld.map' \
    copy 'Karten\%D6lfeld.map' 'KARTEN\%D6LFELD.MAP' copy 'Karten\%D6lfeld.map' 'karten\%F6lfeld.map' list 'Karten\*'

  # .gone a folder: the changed file cannot be hidden, so it is neither
  # deleted nor moved, and keeps its text.
  fresh
  mkdir "$XDG_DATA_HOME/w32steps/.gone"
  steps "a changed installed file deleted and moved, .gone refusing the line" 'write=1 0
delete=0 5
Karten\%D6lfeld.map: "neu"
move=0 5
Karten\%D6lfeld.map: "neu"' \
    write 'Karten\%D6lfeld.map' neu delete 'Karten\%D6lfeld.map' show 'Karten\%D6lfeld.map' \
    move 'Karten\%D6lfeld.map' 'C:\moved.map' show 'Karten\%D6lfeld.map'

  # A .gone an earlier run left ending in part of a line (a full disk, a
  # crash): the whole lines still hide their files, and a file deleted now
  # is hidden, its line not joined to the torn one.
  fresh
  printf 'Karten/%s\nKart' 'Ölfeld.map' >"$XDG_DATA_HOME/w32steps/.gone"
  chmod u+w "$game/Karten"
  printf 'alt' >"$game/Karten/Sand.map"
  chmod a-w "$game/Karten"
  steps "an installed file deleted after a torn line of .gone" 'Karten\%D6lfeld.map: missing, error=2
delete=1 2
Karten\Sand.map: missing, error=2' \
    show 'Karten\%D6lfeld.map' delete 'Karten\Sand.map' show 'Karten\Sand.map'
  steps "the next run after a torn line of .gone" 'Karten\Sand.map: missing, error=2' show 'Karten\Sand.map'
elif [ "$where" = nolinks ]; then
  touch "$work/linked"
  ! ln "$work/linked" "$work/link" 2>/dev/null || fail "link() works: the library that makes it fail is not preloaded"
  race copy
elif [ "$where" = order ]; then
  [ -n "${CALLS_LIB:-}" ] || { echo "CALLS_LIB must name the library that records the calls" >&2; exit 2; }
  fresh
  LD_PRELOAD=$CALLS_LIB CALLS_LOG=$work/calls ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
    steps "a changed installed file deleted" 'write=1 0
delete=1 0
Karten\%D6lfeld.map: missing, error=2' \
    write 'Karten\%D6lfeld.map' neu delete 'Karten\%D6lfeld.map' show 'Karten\%D6lfeld.map'
  [ -s "$work/calls" ] || fail "no call recorded: the library that records them is not preloaded"
  synced=$(grep -n -m1 '^fsync .*/w32steps/\.gone$' "$work/calls" | cut -d: -f1)
  removed=$(grep -n -m1 '^unlink .*/w32steps/install/Karten/Ölfeld\.map$' "$work/calls" | cut -d: -f1)
  [ -n "$synced" ] && [ -n "$removed" ] && [ "$synced" -lt "$removed" ] ||
    fail "the overlay copy was not removed after .gone was kept on the disk; the calls:
$(cat "$work/calls")"
elif [ "$where" = listings ]; then
  # A folder C:\m of the drive that the host changes while the game runs
  # (another program, a second copy of the game), its time then set back
  # to what it was when the game listed it: a change within the same
  # second on a disk of whole-second times, or one that a disk's cache of
  # times (sshfs, NFS) does not show yet.
  # C:\m holding Alt.sav, the folder's time set to the second given (kept
  # in pinned).
  listed() { # seconds since 1970
    mkdir -p "$drive/m"
    printf 'old' >"$drive/m/Alt.sav"
    pinned=@$1
    touch -m -d "$pinned" "$drive/m"
  }
  # Its time the current second, some 50 ms into it at least: a listing
  # read then is read less than the disk's 2 s step after the change.
  this_second() {
    while [ "$(date +%N)" -lt 050000000 ]; do sleep 0.01; done
    listed "$(date +%s)"
  }
  long_ago() { listed $(($(date +%s) - 10)); }
  # The game's name now another file's, in another case.
  replaced() {
    rm -f "$drive/m/Alt.sav"
    printf 'new' >"$drive/m/ALT.SAV"
    touch -m -d "$pinned" "$drive/m"
  }
  # case | when the game lists C:\m | its steps between | what they print | what the host does next | the file the game then opens
  while IFS='|' read -r name first between want next file; do
    fresh
    # shellcheck disable=SC2034
    acts=("$first" "$next")
    eval "set -- $between"
    paused_steps "$name" "paused
C:\\m\\alt.sav: \"old\"
${want:+$(printf '%b' "$want")
}paused
C:\\m\\$file: \"new\"" acts pause show 'C:\m\alt.sav' "$@" pause show "C:\\m\\$file"
  done <<ROWS
a name replaced within the second the game listed its folder|this_second|||replaced|alt.sav
a name added to a folder whose listing is kept|long_ago|||printf new >"\$drive/m/NEU.SAV"; touch -m -d "\$pinned" "\$drive/m"|neu.sav
a name the game deleted, then another's|long_ago|delete 'C:\\m\\alt.sav'|delete=1 0|replaced|alt.sav
a name the game moved away, then another's|long_ago|move 'C:\\m\\alt.sav' 'C:\\moved.sav'|move=1 0|replaced|alt.sav
ROWS
elif [ "$where" = unmounted ]; then
  # The data folder is the disk's mount point, which the unmount leaves as an
  # empty folder of the host's disk.
  [ -n "${DATA_DISK:-}" ] || { echo "run it through tests/disks/on_disk.sh ext4|fat" >&2; exit 2; }
  XDG_DATA_HOME=$(dirname "$DATA_DISK")
  named=(--name "$(basename "$DATA_DISK")")
  mkdir -p "$DATA_DISK/drive_c" "$game/Karten"
  printf 'alt' >"$game/Karten/Ölfeld.map"
  printf 'alt' >"$game/Karten/Sand.map"
  chmod -R a-w "$game"
  fstype=$(findmnt -n -o FSTYPE --mountpoint "$DATA_DISK")
  [ -n "$fstype" ] || { echo "nothing is mounted at $DATA_DISK" >&2; exit 2; }
  # Lazily, as a disk that goes away while files on it are open: through
  # fusermount a FUSE disk (its owner may), through umount one of the
  # kernel's.
  # shellcheck disable=SC2034 # run by paused_steps
  if [[ $fstype == fuse* ]]; then lazy=(fusermount -u -z "$DATA_DISK"); else lazy=(umount -l "$DATA_DISK"); fi
  # shellcheck disable=SC2016,SC2034 # run by paused_steps
  host=('"${lazy[@]}" >"$work/umount" 2>&1 ||
    { echo "skipped: unmounted: this account may not unmount $DATA_DISK (${lazy[*]}): $(cat "$work/umount")"; exit 77; }')
  # DeleteFile, MoveFile of an installed file with the data folder's disk
  # gone: ERROR_NOT_READY (21, "The device is not ready."), as RegFlushKey
  # answers there; nothing is hidden in the empty mount point.
  paused_steps "installed files deleted and moved with the data disk gone" 'delete=1 0
paused
delete=0 21
move=0 21
Karten\%D6lfeld.map: "alt"' host \
    delete 'Karten\Sand.map' pause delete 'Karten\%D6lfeld.map' move 'Karten\%D6lfeld.map' 'C:\moved.map' \
    show 'Karten\%D6lfeld.map'
  left=$(ls -A "$DATA_DISK")
  [ -z "$left" ] || fail "written in the empty mount point $DATA_DISK: $left"
  rm -rf --one-file-system "${DATA_DISK:?}"/* "${DATA_DISK:?}"/.[!.]*
elif [ "$where" = gonefull ]; then
  fresh
  # Installed files whose .gone lines are 100 bytes long: 40 fill 4000 of
  # the list's first 4 KiB page, the 41st crosses into the next.
  chmod u+w "$game/Karten"
  pad=$(printf 'x%.0s' {1..83})
  gone_name() { printf 'f%03d_%s.dat' "$1" "$pad"; }
  for ((i = 0; i < 42; i++)); do printf 'install %d' $i >"$game/Karten/$(gone_name $i)"; done
  chmod a-w "$game/Karten"
  deletes=()
  for ((i = 0; i < 40; i++)); do deletes+=(delete "Karten\\$(gone_name $i)"); done
  steps "40 installed files deleted" "$(for ((i = 0; i < 40; i++)); do echo 'delete=1 0'; done)" "${deletes[@]}"
  f40="Karten\\$(gone_name 40)" f41="Karten\\$(gone_name 41)"
  # The disk filled at the first pause, emptied at the second; the failed
  # delete leaves .gone as it was, not ending in part of its line.
  # shellcheck disable=SC2016,SC2034 # run by paused_steps
  host=('cat /dev/zero >"$SECOND_DISK/fill" 2>/dev/null'
    '[ "$(wc -c <"$XDG_DATA_HOME/w32steps/.gone")" = 4000 ] || fail "the failed delete left .gone $(wc -c <"$XDG_DATA_HOME/w32steps/.gone") bytes long, not 4000"
     rm -f "$SECOND_DISK/fill"')
  paused_steps "installed files deleted on a disk that fills and empties" "paused
delete=0 112
$f40: \"install 40\"
paused
delete=1 0
$f41: missing, error=2
$f40: \"install 40\"" host \
    pause delete "$f40" show "$f40" pause delete "$f41" show "$f41" show "$f40"
  steps "the next run" "$f41: missing, error=2
$f40: \"install 40\"
Karten\\$(gone_name 0): missing, error=2" show "$f41" show "$f40" show "Karten\\$(gone_name 0)"
  [ -z "$(tail -c 1 "$XDG_DATA_HOME/w32steps/.gone")" ] || fail ".gone ends in part of a line: $(tail -n 1 "$XDG_DATA_HOME/w32steps/.gone")"
elif [ "$where" = refused ]; then
  [ -n "${CALLS_LIB:-}" ] || { echo "CALLS_LIB must name the library that refuses the calls" >&2; exit 2; }
  # case | the folder refused | the error of its flushes | of its writes | the lines | the steps
  while IFS='|' read -r name under sync write want steps; do
    fresh
    mkdir "$drive/full"
    printf 'kept' >"$drive/full/old.sav"
    eval "set -- $steps"
    LD_PRELOAD=$CALLS_LIB CALLS_FAIL_UNDER=$under CALLS_FAIL_SYNC=$sync CALLS_FAIL_WRITE=$write \
      ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 steps "$name" "$(printf '%b' "$want")" "$@"
  done <<ROWS
a flush the server's disk refuses|$drive/full|EIO||create=1 0\nwrite=1 0\nflush=0 5\nclose=1 5|save 'C:\\full\\a.sav' 40
a flush the disk refuses as full|$drive/full|ENOSPC||create=1 0\nwrite=1 0\nflush=0 112\nclose=1 112|save 'C:\\full\\a.sav' 40
a flush beside the refusing folder|$drive/full|EIO||create=1 0\nwrite=1 0\nflush=1 0\nclose=1 0|save 'C:\\a.sav' 40
writes with the quota used up|$XDG_DATA_HOME/w32steps||EDQUOT|create=1 0\nwrite=0 112\nflush=1 112\nclose=1 112\ncopy=0 112\nregflush=112|save 'C:\\a.sav' 4 copy 'C:\\full\\old.sav' 'C:\\b.sav' regflush v
ROWS
else
  fresh
  timed t.sav kept
  steps "times, moved onto the other disk" 'move=1 0
'"$(times_line 'C:\saves\t.sav')"'
C:\saves\t.sav: "kept"
C:\t.sav: missing, error=2' \
    move 'C:\t.sav' 'C:\saves\t.sav' times 'C:\saves\t.sav' show 'C:\saves\t.sav' show 'C:\t.sav'

  fresh
  steps "a folder moved onto the other disk" 'mkdir=1 0
move=0 17
list: dir saves
list:' \
    mkdir 'C:\dir' move 'C:\dir' 'C:\saves\dir' list 'C:\*' list 'C:\saves\*'

  race move

  # The other disk too full for the copy: the source stays whole.
  fresh
  head -c 300000 /dev/urandom >"$drive/big.sav"
  sum=$(sha256sum <"$drive/big.sav")
  cat /dev/zero >"$SECOND_DISK/fill" 2>/dev/null
  steps "a move onto a full disk" 'move=0 112
list:' \
    move 'C:\big.sav' 'C:\saves\big.sav' list 'C:\saves\*'
  [ "$(sha256sum <"$drive/big.sav" 2>/dev/null)" = "$sum" ] || fail "a move onto a full disk lost its source"
  rm -f "$SECOND_DISK/fill"

  moved "an installed file moved onto the other disk" 'Karten\%D6lfeld.map' 'C:\saves\moved.map' 'C:\saves\moved.map'
  moved_read_only "an installed file made read-only, moved onto the other disk" 'C:\saves\moved.map'

  # An installed folder renamed to another case of its name, its overlay
  # on the full disk: the copy it moves as fails, and the folder stays as
  # it was, by its old spelling, with nothing of the copy left; renamed to
  # the spelling it has, it needs no copy.
  fresh
  chmod u+w "$game/Karten"
  head -c 300000 /dev/urandom >"$game/Karten/big.map"
  chmod a-w "$game/Karten" "$game/Karten/big.map"
  rm -rf "${second:?}/install"
  mkdir "$second/install"
  ln -s "$second/install" "$XDG_DATA_HOME/w32steps/install"
  cat /dev/zero >"$SECOND_DISK/fill" 2>/dev/null
  steps "an installed folder renamed to another case on a full disk" 'move=0 112
list: Karten
list: big.map %D6lfeld.map
KARTEN\%D6lfeld.map: "alt"
move=1 0
list: Karten' \
    move 'Karten' 'KARTEN' list '*' list 'karten\*' show 'KARTEN\%D6lfeld.map' move 'karten' 'Karten' list '*'
  left=$(ls -A "$second/install")
  [ -z "$left" ] || fail "the failed rename left in the overlay: $left"
  rm -f "$SECOND_DISK/fill"
fi
[ $status = 0 ] && echo "file steps ($where): as Windows answers them"
exit $status

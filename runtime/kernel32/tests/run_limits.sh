#!/usr/bin/env bash
# The lifted w32limits guest under the limits an account may have, each set
# on the real process (a shell's ulimit, prlimit on the running game): the
# game keeps running and sees Windows' errors.
#   files    ulimit -n 64: CreateFileA out of handles is
#            ERROR_TOO_MANY_OPEN_FILES (4), a folder search too;
#   size     ulimit -f 64: WriteFile past it is ERROR_DISK_FULL (112), no
#            SIGXFSZ;
#   threads  the address-space limit lowered while the game runs, so that
#            no host thread fits: CreateThread NULL with
#            ERROR_NOT_ENOUGH_MEMORY (8), ResumeThread -1 (8),
#            timeSetEvent 0, waveOutOpen MMSYSERR_NOMEM (7); all work once
#            the limit is lifted, and the timer then fires;
#   space    ulimit -v below the guest's 4 GiB: one line that says what is
#            needed, exit status 2, no crash report;
#   sockets  (skt_limits) as threads, for the socket I/O thread: AcceptEx
#            WSAENOBUFS (10055), overlapped ReadFile ERROR_NOT_ENOUGH_MEMORY
#            (8), one warning; both pending and completed once lifted.
# usage: run_limits.sh launcher module exe files|size|threads|space|sockets
set -uo pipefail
launcher=$1 module=$2 exe=$3 what=$4
work=$(mktemp -d)
game_pid=
cleanup() {
  [ -n "$game_pid" ] && kill -9 "$game_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data
data=$XDG_DATA_HOME/$(basename "$exe" .exe)
mkdir -p "$data/drive_c"
options=(--module "$module" --exe "$exe" --game "$(dirname "$exe")")
status=0

fail() {
  echo "FAIL: $*"
  status=1
}

# Compares the run's output and exit status with the expected lines.
expect() {
  local expected=$1 rc=$2
  if [ "$(cat "$work/out"; echo "exit=$rc")" != "$expected" ]; then
    fail "$what: the run printed (left) instead of (right):"
    diff <(cat "$work/out"; echo "exit=$rc") <(echo "$expected")
    echo "its standard error:"
    cat "$work/err"
  fi
}

case $what in
  files)
    (ulimit -n 64 && exec "$launcher" "${options[@]}" -- files) >"$work/out" 2>"$work/err"
    expect $'some opened=1\nopen failed, error=4\nfind failed, error=4\nopened after closing=1\nexit=0' $?
    ;;
  size)
    (ulimit -f 64 && exec "$launcher" "${options[@]}" -- size) >"$work/out" 2>"$work/err"
    expect $'write=0 112\nsmall write=1\nwent on\nexit=0' $?
    ;;
  threads | sockets)
    export SDL_AUDIO_DRIVER=dummy
    "$launcher" "${options[@]}" -- threads >"$work/out" 2>"$work/err" &
    game_pid=$!
    wait_line() {
      for _ in $(seq 600); do
        grep -qx "$1" "$work/out" && return 0
        kill -0 "$game_pid" 2>/dev/null || return 1
        sleep 0.1
      done
      return 1
    }
    if wait_line ready; then
      # Room for small allocations, none for a host thread's stack (the
      # socket I/O thread's is 1 MiB).
      room=$((96 << 20))
      [ "$what" = sockets ] && room=$((512 << 10))
      # The kernel's figure in KiB: statm counts the kernel's pages, which
      # need not be the page size getconf is told (16 KiB pages given by a
      # preloaded library on a 4 KiB host).
      in_use=$(($(awk '$1 == "VmSize:" {print $2}' "/proc/$game_pid/status") * 1024))
      prlimit --pid "$game_pid" --as=$((in_use + room)): || fail "prlimit refused the limit"
      : >"$data/drive_c/go"
      wait_line 'ready again'
      prlimit --pid "$game_pid" --as=unlimited: || fail "prlimit refused to lift the limit"
      : >"$data/drive_c/go2"
    fi
    wait "$game_pid"
    rc=$?
    game_pid=
    if [ "$what" = sockets ]; then
      expect $'connect=0\nport=1\nready\nlimited\nAcceptEx=0 10055\nReadFile=0 8\na packet=0\nready again
unlimited\nAcceptEx=0 997\nReadFile=0 997\nsecond connect=0\nsent=2\naccepted=1\nread=1\nwent on\nexit=0' $rc
      [ "$(grep -c 'cannot start the socket I/O thread' "$work/err")" = 1 ] ||
        fail "sockets: not one warning about the refused thread; its standard error: $(cat "$work/err")"
    else
      expect $'devices=1\nready\nlimited\nCreateThread=0 8\nResumeThread=-1 8\ntimeSetEvent=0\ntimer fired=0
waveOutOpen=7\nready again\nunlimited\nCreateThread=1 0\nResumeThread=1 0\ntimeSetEvent=1\ntimer fired=1\nwaveOutOpen=0\nthread code=7
suspended thread code=7\nwent on\nexit=0' $rc
    fi
    ;;
  space)
    (ulimit -v $((3 << 20)) && exec "$launcher" "${options[@]}" -- files) >"$work/out" 2>"$work/err"
    rc=$?
    [ $rc = 2 ] || fail "space: exit status $rc, not 2"
    [ ! -s "$work/out" ] || fail "space: the game ran: $(cat "$work/out")"
    grep -Eq '^[^ ]+: the game needs at least [0-9]+ MiB of address space \(.*\), but the address-space limit \(ulimit -v\) is 3072 MiB$' "$work/err" ||
      fail "space: not the one line that says what is needed: $(cat "$work/err")"
    [ "$(wc -l <"$work/err")" = 1 ] || fail "space: more than one line: $(cat "$work/err")"
    [ -z "$(find "$data" -name '*crash*' -o -name '*.report*')" ] || fail "space: a crash report was written"
    ;;
  *)
    echo "usage: run_limits.sh launcher module exe files|size|threads|space|sockets"
    exit 2
    ;;
esac
[ $status = 0 ] && echo "ok: $what"
exit $status

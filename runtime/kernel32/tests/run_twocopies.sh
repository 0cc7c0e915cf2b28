#!/usr/bin/env bash
# Starts a lifted game twice on one data folder (the same --name and
# XDG_DATA_HOME), as a user who starts it a second time does. Every copy
# is given at most 120 s; one that takes longer is killed and named.
#   names:    a copy holding a named mutex, event or mapping, and further
#             copies creating the same names while it runs, after it ended
#             and after it was killed with SIGKILL; copies creating and
#             closing names, which leave no file behind, and a start that
#             clears the files of copies that ended holding names;
#   registry: two copies deleting and setting values at the same moment,
#             each under its own key, and a third reading them all back.
# usage: run_twocopies.sh launcher module exe names|registry
# With DATA_DISK (tests/disks/on_disk.sh), the data folder is made there.
set -uo pipefail
launcher=$1 module=$2 exe=$3 what=$4
work=$(mktemp -d)
export XDG_DATA_HOME=$work/data
[ -n "${DATA_DISK:-}" ] && XDG_DATA_HOME=$(mktemp -d -p "$DATA_DISK")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work" "$XDG_DATA_HOME"
}
trap cleanup EXIT
data=$XDG_DATA_HOME/twocopies
status=0

fail() {
  echo "FAIL: $*"
  status=1
}

# A copy run to its end: its output must be the given text.
expect() {  # want args...
  local want=$1 got
  shift
  got=$(timeout 120 "$launcher" --module "$module" --exe "$exe" --name twocopies -- "$@" 2>"$work/err")
  if [ "$got" = "$want" ]; then
    echo "ok: $* -> $got"
  else
    fail "$*: got '$got', want '$want'; its standard error:"
    cat "$work/err"
  fi
}

# A copy in the background whose standard input (the FIFO id.in, written
# through descriptor fd) stays open until the script closes it. Its process
# is the launcher itself, so that SIGKILL reaches the process that holds the
# names. Sets $started to its process id.
start() {  # id fd args...
  local id=$1 fd=$2
  shift 2
  mkfifo "$work/$id.in"
  "$launcher" --module "$module" --exe "$exe" --name twocopies -- "$@" \
    <"$work/$id.in" >"$work/$id.out" 2>"$work/$id.err" &
  started=$!
  pids+=("$started")
  eval "exec $fd>\"\$work/\$id.in\""
}

# Waits (boundedly) until a background copy has printed the text.
await() {  # id pid text
  local deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    grep -qF "$3" "$work/$1.out" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  fail "copy $1 never printed '$3'; it printed:"
  cat "$work/$1.out" "$work/$1.err"
  return 1
}

# Waits for a background copy to end, at most 120 s, then kills it and
# says so; its exit status in $ended.
finish() {  # pid what
  local deadline=$((SECONDS + 120))
  while [ $SECONDS -lt $deadline ]; do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    fail "$2 had not ended 120 s later; killed"
    kill -9 "$1" 2>/dev/null
  fi
  wait "$1"
  ended=$?
}

# A copy holding a name while later copies try it; it then ends as asked
# (closed standard input, or SIGKILL) and a last copy must get the name.
names_round() {  # id kind name how later-checks...
  local id=$1 kind=$2 name=$3 how=$4 holder
  shift 4
  start "$id" 7 hold "$kind" "$name"
  holder=$started
  await "$id" "$holder" "$kind $name: handle=1 error=0" || return
  # Windows: CreateMutex of an existing name gives the existing object with
  # ERROR_ALREADY_EXISTS (183), and fails with ERROR_INVALID_HANDLE (6) when
  # the name belongs to an object of another kind (Windows docs).
  while [ $# -gt 0 ]; do
    expect "$1 $2: handle=$3 error=$4" try "$1" "$2"
    shift 4
  done
  if [ "$how" = kill ]; then kill -9 "$holder"; fi
  exec 7>&-
  finish "$holder" "copy $id, its standard input closed,"
  local rc=$ended
  if [ "$how" = kill ]; then [ $rc = 137 ] || fail "the killed copy ended with $rc"; else [ $rc = 0 ] || fail "copy $id ended with $rc"; fi
  expect "$kind $name: handle=1 error=0" try "$kind" "$name"
}

if [ "$what" = names ]; then
  names_round m1 mutex TwoCopies.Once close \
    mutex TwoCopies.Once 1 183 \
    event TwoCopies.Once 0 6 \
    mutex twocopies.once 1 0
  names_round m2 mutex TwoCopies.Once kill \
    mutex TwoCopies.Once 1 183
  # "Local\" names the session's namespace, where names without a prefix
  # live; "Global\" another one (Kernel object namespaces, Windows docs).
  # The name's slashes and dots stay a name, never a path.
  names_round e1 event 'Local\../../Escaped/Name' kill \
    event '../../Escaped/Name' 1 183 \
    event 'Local\../../Escaped/Name' 1 183 \
    event 'Global\../../Escaped/Name' 1 0
  names_round f1 mapping TwoCopies.Shared kill \
    mapping TwoCopies.Shared 1 183
  # Names longer than a file name may be, alike but for their last letter.
  long=$(printf 'Q%.0s' $(seq 120))
  names_round l1 mutex "${long}1" close \
    mutex "${long}1" 1 183 \
    mutex "${long}2" 1 0
  escaped=$(find "$work" "$XDG_DATA_HOME" -path "*Escaped*")
  [ -z "$escaped" ] || fail "a name became a path: $escaped"
  others=$(find "$data/named-objects" -mindepth 1 ! -type f)
  [ -z "$others" ] || fail "named-objects holds more than files: $others"

  # The files of names: the copies above ended holding theirs, and the next
  # start clears them; a name closed by its last handle leaves none.
  names_left() { find "$data/named-objects" -type f ! -name .guard | wc -l; }
  expect "churn: made=6000 failed=0" churn 2000
  [ "$(names_left)" = 0 ] || fail "$(names_left) files of names left after the names were closed"
  start k1 7 hold event TwoCopies.Killed
  await k1 "$started" "event TwoCopies.Killed: handle=1 error=0" && kill -9 "$started"
  exec 7>&-
  finish "$started" "the killed copy k1"
  [ "$(names_left)" = 1 ] || fail "the killed copy left $(names_left) files of names, not its one"
  expect "churn: made=0 failed=0" churn 0
  [ "$(names_left)" = 0 ] || fail "the start after a killed copy left $(names_left) files of names"

  # A name another copy holds stays seen by every copy, however often
  # others create and close it, and by copies that start meanwhile.
  start h1 7 hold mutex TwoCopies.Held
  holder=$started
  if await h1 "$holder" "mutex TwoCopies.Held: handle=1 error=0"; then
    "$launcher" --module "$module" --exe "$exe" --name twocopies -- again mutex TwoCopies.Held 500 \
      >"$work/again1.out" 2>"$work/again1.err" &
    again1=$!
    pids+=("$again1")
    "$launcher" --module "$module" --exe "$exe" --name twocopies -- again mutex TwoCopies.Held 500 \
      >"$work/again2.out" 2>"$work/again2.err" &
    again2=$!
    pids+=("$again2")
    expect "churn: made=0 failed=0" churn 0
    finish "$again1" "copy again1"
    finish "$again2" "copy again2"
    for a in again1 again2; do
      [ "$(cat "$work/$a.out")" = "again mutex TwoCopies.Held: existed=500 of 500" ] ||
        fail "$a printed: $(cat "$work/$a.out")"
    done
    expect "mutex TwoCopies.Held: handle=1 error=183" try mutex TwoCopies.Held
  fi
  exec 7>&-
  finish "$holder" "copy h1, its standard input closed,"
elif [ "$what" = registry ]; then
  mkdir -p "$data"
  for t in a b; do
    printf '[hkcu\\software\\twocopies\\%s]\ngone\t1\t7800\nkeep\t1\t7800\n[hkcu\\software\\twocopies\\%s\\old]\n' "$t" "$t"
  done >"$data/registry.txt"
  start a 7 reg a
  pa=$started
  start b 8 reg b
  pb=$started
  await a "$pa" ready && await b "$pb" ready
  # Both have read the file; they now save at the same time.
  echo go >&7
  echo go >&8
  exec 7>&- 8>&-
  for t in a b; do
    pid=pa
    [ $t = b ] && pid=pb
    finish "${!pid}" "copy $t"
    rc=$ended
    [ $rc = 0 ] || fail "copy $t ended with $rc"
    out=$(cat "$work/$t.out")
    [ "$out" = $'ready\ndelete value=0 delete key=0 set errors=0' ] || fail "copy $t printed '$out'"
    # Nothing was lost, so there is nothing to warn about (but a disk that
    # cannot set permissions, which is said once).
    if grep -v "its disk cannot set a file's permissions" "$work/$t.err" | grep -q "warning"; then
      fail "copy $t warned:"
      cat "$work/$t.err"
    fi
  done
  expect $'a: values=40 gone=0 keep=1 old=0\nb: values=40 gone=0 keep=1 old=0' check a b
else
  echo "usage: run_twocopies.sh launcher module exe names|registry"
  exit 2
fi
exit $status

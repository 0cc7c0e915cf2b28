#!/usr/bin/env bash
# Two copies of a game on one machine, as a game finds a copy of itself
# already running: the first holds a TCP port on 127.0.0.1 (bound only, or
# listening); a second copy binding it must get WSAEADDRINUSE (10048) while
# the first runs, and must bind it once the first has ended.
# usage: run_skt_copies.sh launcher module exe
set -uo pipefail
launcher=$1 module=$2 exe=$3
work=$(mktemp -d)
holder=
cleanup() {
  [ -n "$holder" ] && kill -9 "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data
status=0

fail() {
  echo "FAIL: $*"
  status=1
}

probe() {  # port want
  local got
  got=$(timeout 120 "$launcher" --module "$module" --exe "$exe" -- probe "$1" 2>"$work/probe.err")
  if [ "$got" = "$2" ]; then
    echo "ok: $how, $3: $got"
  else
    fail "$how, $3: got '$got', want '$2'; its standard error:"
    cat "$work/probe.err"
  fi
}

for how in bound listen; do
  mkfifo "$work/$how.in"
  "$launcher" --module "$module" --exe "$exe" -- hold "$how" <"$work/$how.in" >"$work/$how.out" 2>"$work/$how.err" &
  holder=$!
  exec 7>"$work/$how.in"
  port=
  for _ in $(seq 600); do
    port=$(sed -n 's/^port=\([0-9]*\)$/\1/p' "$work/$how.err" | head -1)
    [ -n "$port" ] && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    fail "the $how copy never reported its port; its output and standard error:"
    cat "$work/$how.out" "$work/$how.err"
    exec 7>&-
    continue
  fi
  probe "$port" 'bind=-1 10048' "while the first copy runs"
  exec 7>&-
  wait "$holder"
  rc=$?
  holder=
  [ $rc = 0 ] || fail "the $how copy ended with $rc"
  probe "$port" 'bind=0 0' "once it has ended"
done
exit $status

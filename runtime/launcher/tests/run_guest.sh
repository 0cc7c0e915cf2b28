#!/usr/bin/env bash
# Runs a lifted guest through the launcher and its native twin with the
# arguments of the expected-output file, and requires the same standard
# output and exit code from both, and both equal to the expected file.
# With GUEST_SECONDS, the two runs go at once, each given that long from
# the start, and each one that has not finished by then is named with what
# it printed (for guests whose fault is a hang): a slow side takes none of
# the other's time, and the whole takes at most GUEST_SECONDS and a 5 s
# grace for the hung side to end.
# usage: run_guest.sh launcher module exe native expected [launcher options...]
set -uo pipefail
launcher=$1 module=$2 exe=$3 native=$4 expected=$5
shift 5
read -r -a args < <(head -n1 "$expected" | sed 's/^\$ *//')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
# Each side started in the background is its own process (no subshell), so
# that a signal to its id reaches it.
if [ -n "${GUEST_SECONDS:-}" ]; then
  "$launcher" --module "$module" --exe "$exe" "$@" -- "${args[@]}" >"$work/lifted.out" 2>"$work/lifted.err" &
  lifted_pid=$!
  "$native" "${args[@]}" >"$work/native.out" 2>/dev/null &
  native_pid=$!
  running() { kill -0 "$1" 2>/dev/null; }
  end=$((SECONDS + GUEST_SECONDS))
  while [ $SECONDS -lt $end ] && { running $lifted_pid || running $native_pid; }; do sleep 0.1; done
  hung=()
  for side in lifted native; do
    pid_of=${side}_pid
    running ${!pid_of} || continue
    hung+=(${!pid_of})
    [ $side = lifted ] && what="lifted run" || what="native twin"
    echo "FAIL: the $what did not finish within $GUEST_SECONDS s; it had printed:"
    cat "$work/$side.out"
    kill -TERM ${!pid_of}
  done
  if [ ${#hung[@]} -gt 0 ]; then
    end=$((SECONDS + 5))
    for pid in "${hung[@]}"; do
      while [ $SECONDS -lt $end ] && running $pid; do sleep 0.1; done
      kill -KILL $pid 2>/dev/null
    done
    wait 2>/dev/null
    exit 1
  fi
  wait $lifted_pid
  lifted_rc=$?
  wait $native_pid
  native_rc=$?
else
  "$launcher" --module "$module" --exe "$exe" "$@" -- "${args[@]}" >"$work/lifted.out" 2>"$work/lifted.err"
  lifted_rc=$?
  "$native" "${args[@]}" >"$work/native.out" 2>/dev/null
  native_rc=$?
fi
{ tail -n +2 "$expected"; } >"$work/expected.all"
{ cat "$work/lifted.out"; echo "exit=$lifted_rc"; } >"$work/lifted.all"
{ cat "$work/native.out"; echo "exit=$native_rc"; } >"$work/native.all"

status=0
if ! diff -u "$work/native.all" "$work/lifted.all"; then
  echo "lifted run differs from the native twin (above); its standard error:"
  cat "$work/lifted.err"
  status=1
fi
if ! diff -u "$work/expected.all" "$work/native.all"; then
  echo "native twin differs from $expected"
  status=1
fi
[ $status -eq 0 ] && cat "$work/lifted.all"
exit $status

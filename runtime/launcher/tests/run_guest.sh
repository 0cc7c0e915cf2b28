#!/usr/bin/env bash
# Runs a lifted guest through the launcher and its native twin with the
# arguments of the expected-output file, and requires the same standard
# output and exit code from both, and both equal to the expected file.
# With GUEST_SECONDS, each of the two runs is given that long, and one that
# has not finished by then is named with what it printed (for guests whose
# fault is a hang).
# usage: run_guest.sh launcher module exe native expected [launcher options...]
set -uo pipefail
launcher=$1 module=$2 exe=$3 native=$4 expected=$5
shift 5
read -r -a args < <(head -n1 "$expected" | sed 's/^\$ *//')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
bound=()
[ -n "${GUEST_SECONDS:-}" ] && bound=(timeout -k 5 "$GUEST_SECONDS")
unfinished() { # side, output file, status
  [ -n "${GUEST_SECONDS:-}" ] && [ "$3" = 124 ] || return 1
  echo "FAIL: the $1 did not finish within $GUEST_SECONDS s; it had printed:"
  cat "$2"
}

"${bound[@]}" "$launcher" --module "$module" --exe "$exe" "$@" -- "${args[@]}" >"$work/lifted.out" 2>"$work/lifted.err"
lifted_rc=$?
unfinished "lifted run" "$work/lifted.out" $lifted_rc && exit 1
"${bound[@]}" "$native" "${args[@]}" >"$work/native.out" 2>/dev/null
native_rc=$?
unfinished "native twin" "$work/native.out" $native_rc && exit 1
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

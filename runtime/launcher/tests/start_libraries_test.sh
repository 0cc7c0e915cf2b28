#!/usr/bin/env bash
# The runtime library holds the x87 code: a lifted program that returns at
# once loads no separate x87 library, and exactly one runtime (the dynamic
# loader's list of the files it loads, LD_DEBUG=files).
# usage: start_libraries_test.sh launcher module exe
set -uo pipefail
launcher=$1 module=$2 exe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
LD_DEBUG=files "$launcher" --module "$module" --exe "$exe" >"$work/out" 2>"$work/err"
rc=$?
status=0
fail() {
  echo "$1; the loader's list and standard error:"
  cat "$work/err"
  status=1
}
[ $rc -eq 0 ] || fail "the program ended with $rc"
[ "$(grep -c 'file=libtalvo_runtime\.so .*generating link map' "$work/err")" = 1 ] ||
  fail "libtalvo_runtime was not loaded once"
grep -E 'file=[^ ]*libtalvo_x87' "$work/err" && fail "a separate x87 library was loaded (above)"
[ $status -eq 0 ] && echo "one library holds the runtime and the x87 code"
exit $status

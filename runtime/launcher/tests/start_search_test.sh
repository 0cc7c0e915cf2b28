#!/usr/bin/env bash
# A lifted program's start does not look for its libraries in the folders
# of the graphics libraries, which it loads only at the first window: the
# dynamic loader tries every folder of a run path, and the usual subfolders
# of each, for each library it looks up there, so each such folder cost
# every start a few dozen failed look-ups. Checked through the launcher,
# with the loader's own account of what it tries (LD_DEBUG=libs), on a
# program that returns at once.
# usage: start_search_test.sh launcher empty_module empty_exe folder...
set -uo pipefail
launcher=$1 module=$2 exe=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

LD_DEBUG=libs "$launcher" --module "$module" --exe "$exe" >"$work/out" 2>"$work/err"
rc=$?
if [ $rc -ne 0 ]; then
  echo "the program that returns at once ended with $rc:"
  cat "$work/err"
  exit 1
fi
# The account names the runtime's own library, so it is the loader's.
if ! grep -q 'trying file=.*/libtalvo_runtime\.so$' "$work/err"; then
  echo "no account of the files the loader tried:"
  cat "$work/err"
  exit 1
fi
status=0
for folder in "$@"; do
  if grep -F "trying file=$folder/" "$work/err"; then
    echo "the start looked in $folder (above)"
    status=1
  fi
done
[ $status -eq 0 ] && echo "the start looks in none of: $*"
exit $status

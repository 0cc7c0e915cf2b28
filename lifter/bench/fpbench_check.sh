#!/usr/bin/env bash
# Runs a lifted floating-point kernel through the launcher with x87 runs off,
# with runs on at 80 bits and with runs on and the double path, and requires
# each run's output and exit code to equal the native twin's.
# usage: fpbench_check.sh launcher module exe native game_dir
set -uo pipefail
launcher=$1 module=$2 exe=$3 native=$4 dir=$5
rounds=3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

"$native" $rounds >"$work/native.out" 2>/dev/null
echo "exit=$?" >>"$work/native.out"
if ! grep -q '^total=' "$work/native.out"; then
  echo "the native twin printed no total:"
  cat "$work/native.out"
  exit 1
fi
status=0
for mode in "0 0" "1 0" "1 1"; do
  read -r runs double <<<"$mode"
  FPK_X87_RUNS=$runs FPK_X87_DOUBLE=$double \
    "$launcher" --module "$module" --exe "$exe" --game "$dir" --name fpk -- $rounds >"$work/lifted.out" 2>"$work/lifted.err"
  echo "exit=$?" >>"$work/lifted.out"
  if ! diff -u "$work/native.out" "$work/lifted.out"; then
    echo "X87_RUNS=$runs X87_DOUBLE=$double: the lifted run differs from the native twin (above); its standard error:"
    cat "$work/lifted.err"
    status=1
  fi
done
[ $status -eq 0 ] && cat "$work/native.out"
exit $status

#!/usr/bin/env bash
# Runs a lifted guest through the launcher and requires its standard output
# and exit code to equal the expected file (for guests whose native twin
# cannot be the oracle).
# usage: run_lifted_expected.sh launcher module exe expected [launcher options...]
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4
shift 4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
"$launcher" --module "$module" --exe "$exe" "$@" >"$work/out" 2>"$work/err"
echo "exit=$?" >>"$work/out"
if ! diff -u "$expected" "$work/out"; then
  echo "the lifted run differs from $expected (above); its standard error:"
  cat "$work/err"
  exit 1
fi
cat "$work/out"

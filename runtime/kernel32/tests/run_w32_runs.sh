#!/usr/bin/env bash
# Runs a lifted kernel-object test guest once per given argument, one run
# after the other on one data folder and one game folder (the executable
# and two installed data files, all made read-only), as a game started
# again by its user. The output of every run ("run=ARG", its standard
# output, "exit=CODE") must equal the expected file, and the game folder
# must be unchanged afterwards.
# usage: run_w32_runs.sh launcher module exe expected arg...
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4
shift 4
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
game=$work/game
name=$(basename "$exe" .exe)
mkdir -p "$game/data"
cp "$exe" "$game/"
printf 'install readme\n' >"$game/data/readme.txt"
printf 'm1\nm2\n' >"$game/data/maps.lst"
chmod -R a-w "$game"
sum() { (cd "$game" && find . -printf '%p %m %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort); }
before=$(sum)
: >"$work/out"
for arg in "$@"; do
  echo "run=$arg" >>"$work/out"
  "$launcher" --module "$module" --exe "$game/$name.exe" --game "$game" --guest-dir "C:\\Games\\$name" -- "$arg" \
    >>"$work/out" 2>>"$work/err"
  echo "exit=$?" >>"$work/out"
done
status=0
if ! diff -u "$expected" "$work/out"; then
  echo "the runs differ from $expected (above); their standard error:"
  cat "$work/err"
  status=1
fi
if [ "$(sum)" != "$before" ]; then
  echo "the game folder changed:"
  diff <(echo "$before") <(sum)
  status=1
fi
[ $status = 0 ] && cat "$work/out"
exit $status

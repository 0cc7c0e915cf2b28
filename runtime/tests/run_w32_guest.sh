#!/usr/bin/env bash
# Runs a lifted kernel-object test guest through the launcher from a game
# folder that holds the executable and two installed data files, all made
# read-only, and requires the expected standard output and exit code and an
# unchanged game folder afterwards.
# usage: run_w32_guest.sh launcher module exe expected
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4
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
read -r -a args < <(head -n1 "$expected" | sed 's/^\$ *//')

timeout 60 "$launcher" --module "$module" --exe "$game/$name.exe" --game "$game" \
  --guest-dir "C:\\Games\\$name" -- "${args[@]}" >"$work/out" 2>"$work/err"
rc=$?
echo "exit=$rc" >>"$work/out"
status=0
if ! diff -u <(tail -n +2 "$expected") "$work/out"; then
  echo "output differs from $expected (above); standard error:"
  cat "$work/err"
  status=1
fi
if [ "$(sum)" != "$before" ]; then
  echo "the game folder changed:"
  diff <(echo "$before") <(sum)
  status=1
fi
[ $status -eq 0 ] && cat "$work/out"
exit $status

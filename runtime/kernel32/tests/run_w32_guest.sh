#!/usr/bin/env bash
# Runs a lifted kernel-object test guest (run_win32_guest.sh) from a game
# folder that holds the executable and two installed data files, all made
# read-only, and requires the game folder to be unchanged afterwards.
# usage: run_w32_guest.sh launcher module exe expected
# With SECOND_DISK (run_win32_guest.sh), the game folder is on that disk.
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4
work=$(mktemp -d ${SECOND_DISK:+-p "$SECOND_DISK"})
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
game=$work/game
name=$(basename "$exe" .exe)
mkdir -p "$game/data"
cp "$exe" "$game/"
printf 'install readme\n' >"$game/data/readme.txt"
printf 'm1\nm2\n' >"$game/data/maps.lst"
chmod -R a-w "$game"
sum() { (cd "$game" && find . -printf '%p %m %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort); }
before=$(sum)
bash "$(dirname "$0")/../../launcher/tests/run_win32_guest.sh" "$launcher" "$module" "$game/$name.exe" "$expected" \
  --game "$game" --guest-dir "C:\\Games\\$name"
status=$?
if [ "$(sum)" != "$before" ]; then
  echo "the game folder changed:"
  diff <(echo "$before") <(sum)
  status=1
fi
exit $status

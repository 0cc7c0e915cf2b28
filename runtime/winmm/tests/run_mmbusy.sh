#!/usr/bin/env bash
# Runs the lifted mmnodev guest in its "busy" mode on SDL's disk audio
# driver, whose file lies in the game's C:\sound, and requires its output
# and exit code to equal the expected file.
# usage: run_mmbusy.sh launcher module exe expected
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data SDL_AUDIO_DRIVER=disk
sound=$XDG_DATA_HOME/mmnodev/drive_c/sound
mkdir -p "$sound"
export SDL_AUDIO_DISK_OUTPUT_FILE=$sound/device.raw
"$launcher" --module "$module" --exe "$exe" --game "$(dirname "$exe")" -- busy >"$work/out" 2>"$work/err"
echo "exit=$?" >>"$work/out"
if ! diff -u "$expected" "$work/out"; then
  echo "lifted run differs from $expected (above); its standard error:"
  cat "$work/err"
  exit 1
fi

#!/usr/bin/env bash
# Runs a lifted kernel32 test guest through the launcher with a win.ini in
# its emulated C:\WINDOWS, and requires its standard output and exit code to
# equal the expected file line by line.
# usage: run_win32_guest.sh launcher module exe expected [launcher options...]
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4
shift 4
# DATA_DISK: a folder (a disk's mount) to keep the data folder on.
# SECOND_DISK: one on another disk, where the data folder's C:\saves and
# its copies of installed files are linked to.
work=$(mktemp -d)
export XDG_DATA_HOME=$work/data
[ -n "${DATA_DISK:-}" ] && XDG_DATA_HOME=$(mktemp -d "$DATA_DISK/data.XXXXXX")
trap 'rm -rf "$work" "$XDG_DATA_HOME"' EXIT
name=$(basename "$exe" .exe)
if [ -n "${SECOND_DISK:-}" ]; then
  second=$(mktemp -d "$SECOND_DISK/second.XXXXXX")
  mkdir -p "$XDG_DATA_HOME/$name/drive_c" "$second/saves" "$second/install"
  ln -s "$second/saves" "$XDG_DATA_HOME/$name/drive_c/saves"
  ln -s "$second/install" "$XDG_DATA_HOME/$name/install"
fi
mkdir -p "$XDG_DATA_HOME/$name/drive_c/WINDOWS"
printf '[Desktop]\r\n  Wallpaper = '"'"'a b'"'"'  \r\n' >"$XDG_DATA_HOME/$name/drive_c/WINDOWS/win.ini"

"$launcher" --module "$module" --exe "$exe" "$@" >"$work/out" 2>"$work/err"
rc=$?
echo "exit=$rc" >>"$work/out"
if ! diff -u "$expected" "$work/out"; then
  echo "lifted run differs from $expected (above); its standard error:"
  cat "$work/err"
  exit 1
fi
cat "$work/out"

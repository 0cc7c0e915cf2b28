#!/usr/bin/env bash
# Two copies of the game copy their own files into the same names at the
# same moment (w32disks race), each CopyFileA failing if the file exists
# (ERROR_FILE_EXISTS, Windows docs: "If this parameter is TRUE and the new
# file specified by lpNewFileName already exists, the function fails"):
# between them they make each file once, and every file is whole, one
# copy's text. With DATA_DISK (tests/disks/on_disk.sh) the data folder is
# made there: on exFAT, which has no links, the copies are put in place
# another way.
# usage: run_copyrace.sh launcher module exe
set -uo pipefail
launcher=$1 module=$2 exe=$3
work=$(mktemp -d)
export XDG_DATA_HOME=$work/data
[ -n "${DATA_DISK:-}" ] && XDG_DATA_HOME=$(mktemp -d -p "$DATA_DISK")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  rm -rf "$work" "$XDG_DATA_HOME"
}
trap cleanup EXIT
drive=$XDG_DATA_HOME/w32disks/drive_c
n=150
for t in a b; do
  mkfifo "$work/$t.in"
  timeout 120 "$launcher" --module "$module" --exe "$exe" --name w32disks -- race $n $t \
    <"$work/$t.in" >"$work/$t.out" 2>"$work/$t.err" &
  pids+=("$!")
done
exec 7>"$work/a.in" 8>"$work/b.in"
# Both have made their own file to copy: they start together.
for _ in $(seq 600); do
  [ -s "$drive/race_a" ] && [ -s "$drive/race_b" ] && break
  sleep 0.1
done
echo go >&7
echo go >&8
exec 7>&- 8>&-
status=0
won=0
for i in 0 1; do
  wait "${pids[$i]}" || status=1
done
for t in a b; do
  out=$(cat "$work/$t.out")
  [[ $out =~ ^won=([0-9]+)$ ]] || { echo "FAIL: copy $t printed '$out'; its standard error:"; cat "$work/$t.err"; exit 1; }
  won=$((won + BASH_REMATCH[1]))
  echo "copy $t: $out"
done
[ $won = $n ] || { echo "FAIL: the two copies made $won files between them, not $n: a copy replaced another's"; status=1; }
made=$(find "$drive/race" -type f | wc -l)
[ "$made" = $n ] || { echo "FAIL: $made files in C:\\race, not $n"; status=1; }
odd=$(cd "$drive/race" && grep -Lx -e a -e b -- *)
[ -z "$odd" ] || { echo "FAIL: files not whole: $odd"; status=1; }
exit $status

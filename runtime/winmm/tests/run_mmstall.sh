#!/usr/bin/env bash
# Runs the lifted wave-output guest mmwave.exe on SDL's disk audio driver
# writing into a FIFO whose reader is stopped (SIGSTOP: the device's writes
# block, as a stalled output's do) as soon as the game says it plays. The
# game must end as it does with a working device, with the same output,
# within a bound of this script's own; a game that does not is named.
# usage: run_mmstall.sh launcher module exe expected [launcher options...]
set -uo pipefail
. "$(dirname "$0")/game_end.sh"
launcher=$1 module=$2 exe=$3 expected=$4
shift 4
work=$(mktemp -d)
reader= game=
cleanup() {
  [ -n "$game" ] && kill -KILL "$game" 2>/dev/null
  [ -n "$reader" ] && kill -CONT "$reader" 2>/dev/null && kill -KILL "$reader" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data SDL_AUDIO_DRIVER=disk SDL_AUDIO_DISK_OUTPUT_FILE=$work/device.fifo
unset MMWAVE_BACKGROUND MMWAVE_AUDIO_DUMP
mkdir -p "$XDG_DATA_HOME"
mkfifo "$work/device.fifo"
# The reader shrinks the pipe to a page (F_SETPIPE_SZ), so that the
# device's writes block soon after it stops, well within the game's second
# of sound.
/usr/bin/python3 -c '
import fcntl, shutil, sys
f = open(sys.argv[1], "rb", buffering=0)
try:
    fcntl.fcntl(f, 1031, 4096)
except OSError:  # already more than a page in it: keep the size
    pass
shutil.copyfileobj(f, open(sys.argv[2], "wb", buffering=0), 4096)
' "$work/device.fifo" "$work/heard" &
reader=$!
"$launcher" --module "$module" --exe "$exe" "$@" >"$work/out" 2>"$work/err" &
game=$!

# Waits up to $2 tenths of a second for the command $1 to succeed.
within() {
  for _ in $(seq "$2"); do
    eval "$1" && return 0
    sleep 0.1
  done
  eval "$1"
}
if ! within 'grep -q "winmm: wave output" "$work/err"' 200; then
  echo "the game never said it plays (winmm: wave output); its standard error:"
  cat "$work/err"
  exit 1
fi
kill -STOP "$reader"
if ! within '! kill -0 "$game" 2>/dev/null' 200; then
  echo "the game has not ended 20 s after the device's reader was stopped: a block never came back or waveOutClose hangs"
  cat "$work/out" "$work/err"
  exit 1
fi
# The stop must have come while the game played, or nothing was tested.
game_end "$expected" "playback device has taken no sound" "the device never stalled while the game played"
echo "the game ended with the device's reader stopped"

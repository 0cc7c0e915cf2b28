#!/usr/bin/env bash
# The input test guest run twice on an X server of its own (Xvfb, display
# from -displayfd, stopped by its process id):
#   1. real input: xdotool moves the pointer, clicks, double-clicks, types
#      and turns the wheel in the guest's window;
#   2. the same actions as a scripted test input file, in a background run
#      (where real input is dropped).
# Both message traces must equal the expected one (without the wheel, which
# has no script verb, for the scripted run).
#   run_u32_input.sh launcher module exe expected
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4
work=$(mktemp -d)
xpid= pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/xvfb.sh"
# Keys are held until the guest has seen them: no autorepeat meanwhile.
xvfb_start "$work" -noreset -ardelay 60000
xpid=$xvfb_pid
xdotool mousemove 0 0
export XDG_DATA_HOME=$work/data
mkdir -p "$XDG_DATA_HOME/u32input/drive_c"

wait_ready() {
  for _ in $(seq 1200); do grep -qx ready "$1" && return 0; kill -0 $pid 2>/dev/null || return 1; sleep 0.05; done
  return 1
}

# 1. Real input through the X server. Each action waits until the guest has
# printed the lines it gives, so that a miss shows where it happened; pauses
# keep the clicks of different places apart.
"$launcher" --module "$module" --exe "$exe" >"$work/real.out" 2>"$work/real.err" &
pid=$!
wait_ready "$work/real.out" || { echo "the guest did not get ready"; cat "$work/real.err"; exit 1; }
# Waits until the trace holds at least $1 lines; a miss shows in the diff below.
wait_lines() {
  for _ in $(seq 600); do [ "$(wc -l <"$work/real.out")" -ge "$1" ] && return 0; kill -0 $pid 2>/dev/null || return 0; sleep 0.05; done
}
wid=$(xdotool search --sync --name "Talvo u32input" | head -n1)
xdotool mousemove --window "$wid" 20 30; wait_lines 2; sleep 0.3
xdotool click 1; wait_lines 4; sleep 0.7
xdotool mousemove --window "$wid" 100 80; wait_lines 5; sleep 0.3
xdotool click --repeat 2 --delay 80 1; wait_lines 9; sleep 0.7
xdotool click 3; wait_lines 11; sleep 0.3
n=11
for k in h i space 1 period; do
  xdotool keydown $k; wait_lines $((n + 2))
  xdotool keyup $k; n=$((n + 3)); wait_lines $n
done
xdotool click 4; wait_lines $((n + 1))
xdotool click 5; wait_lines $((n + 2))
xdotool keydown Escape; wait_lines $((n + 4))
xdotool keyup Escape
wait $pid
echo "exit=$?" >>"$work/real.out"
pid=

# 2. The same as a script, with real input dropped.
cat >"$work/script.txt" <<'SCRIPT'
0.5 pointer 20 30
0.8 click
1.5 pointer 100 80
1.8 dblclick
2.5 click right
3.0 key H
3.2 key I
3.4 key Space
3.6 key 1
3.8 key .
4.5 key Escape
SCRIPT
U32INPUT_BACKGROUND=1 U32INPUT_TEST_INPUT=$work/script.txt \
  "$launcher" --module "$module" --exe "$exe" >"$work/script.out" 2>"$work/script.err" &
pid=$!
wait $pid
echo "exit=$?" >>"$work/script.out"
pid=

status=0
if ! diff -u "$expected" "$work/real.out"; then
  echo "the run with real input differs from $expected (above); its standard error:"
  cat "$work/real.err"
  status=1
fi
grep -v '^wheel ' "$expected" >"$work/expected.nowheel"
if ! diff -u "$work/expected.nowheel" "$work/script.out"; then
  echo "the scripted run differs from $expected without its wheel lines (above); its standard error:"
  cat "$work/script.err"
  status=1
fi
cat "$work/real.out"
exit $status

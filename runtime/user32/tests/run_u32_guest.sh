#!/usr/bin/env bash
# Runs a lifted user32 test guest through the launcher on an X server of its
# own (Xvfb, display from -displayfd, stopped by its process id).
#   run_u32_guest.sh window launcher module exe expected title [fills]
#     The guest prints "ready" once its window has its final size and then
#     waits for C:\go; meanwhile xwininfo reports the real window, whose
#     lines (x.*) join the output. With fills ("l,t,r,b,RRGGBB ..."), the
#     window's content dumped by xwd is compared with those rectangles drawn
#     by Pillow (x.shot=same when equal). Output and exit code must equal
#     expected.
#   run_u32_guest.sh twin launcher module exe native
#     Output and exit code must equal the native twin's.
#   run_u32_guest.sh plain launcher module exe expected [pattern]
#     Output and exit code must equal expected; with a pattern, a line
#     "stderr.matches=N" (the lines of standard error matching the extended
#     regular expression) joins the output.
set -uo pipefail
mode=$1 launcher=$2 module=$3 exe=$4 oracle=$5 title=${6:-} fills=${7:-}
[ "$mode" = plain ] && pattern=${6:-} title= fills=
work=$(mktemp -d)
xpid=
cleanup() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/xvfb.sh"
xvfb_start "$work" -noreset
xpid=$xvfb_pid
# The pointer rests in a corner, off the window: a window shown under it
# would receive real mouse messages.
xdotool mousemove 0 0
export XDG_DATA_HOME=$work/data
name=$(basename "$exe" .exe)
mkdir -p "$XDG_DATA_HOME/$name/drive_c"

"$launcher" --module "$module" --exe "$exe" >"$work/out" 2>"$work/err" &
pid=$!
if [ "$mode" = window ]; then
  for _ in $(seq 1200); do grep -qx ready "$work/out" && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  xwininfo -name "$title" >"$work/xwininfo" 2>&1
  sed -n 's/^ *Width: /x.width=/p; s/^ *Height: /x.height=/p; s/^ *Map State: /x.map_state=/p' "$work/xwininfo" >"$work/x"
  if [ -n "$fills" ]; then
    id=$(sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p' "$work/xwininfo")
    w=$(sed -n 's/^ *Width: //p' "$work/xwininfo") h=$(sed -n 's/^ *Height: //p' "$work/xwininfo")
    shot=
    for _ in $(seq 50); do
      xwd -silent -id "$id" -out "$work/window.xwd" 2>/dev/null &&
        shot=$(/usr/bin/python3 "$(dirname "$0")/xwd_fills.py" "$work/window.xwd" "$w" "$h" $fills 2>&1)
      [ "$shot" = same ] && break
      sleep 0.1
    done
    echo "x.shot=$shot" >>"$work/x"
  fi
  touch "$XDG_DATA_HOME/$name/drive_c/go"
fi
wait $pid
rc=$?
if [ "$mode" = plain ]; then
  { cat "$work/out"; [ -n "$pattern" ] && echo "stderr.matches=$(grep -cE "$pattern" "$work/err")"; echo "exit=$rc"; } >"$work/all"
  if ! diff -u "$oracle" "$work/all"; then
    echo "the run differs from $oracle (above); its standard error:"
    cat "$work/err"
    exit 1
  fi
elif [ "$mode" = window ]; then
  { cat "$work/out"; cat "$work/x"; echo "exit=$rc"; } >"$work/all"
  if ! diff -u "$oracle" "$work/all"; then
    echo "the run differs from $oracle (above); its standard error:"
    cat "$work/err"
    exit 1
  fi
else
  "$oracle" >"$work/native.out"
  nrc=$?
  { cat "$work/out"; echo "exit=$rc"; } >"$work/all"
  { cat "$work/native.out"; echo "exit=$nrc"; } >"$work/native.all"
  if ! diff -u "$work/native.all" "$work/all"; then
    echo "the lifted run differs from the native twin (above); its standard error:"
    cat "$work/err"
    exit 1
  fi
fi
cat "$work/all"

#!/usr/bin/env bash
# The Orindel window on Weston's headless compositor with no X server at
# all (scripts/weston.sh): it starts and draws (the state file it writes
# after each frame shows the machine check), ends at SIGTERM as on X11
# (while it does no work, its window closes: status 0), also while its
# machine check still runs a probe (a stand-in tool that waits, with a
# child of its own, which end with it), and ends by itself, with no crash,
# when the compositor goes away (killed): as on X11, saying that the
# display is gone, with status 1.
# Where no display answers (an X display number no server has, a Wayland
# socket that is not there, neither set) it refuses to start in one line
# naming what it was given, with exit status 1.
# argv: Orindel, the test kits folder
set -uo pipefail
orindel=$1 kits=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/weston.sh"
. "$here/../../scripts/xvfb.sh"
work=$(mktemp -d)
wpid=
cleanup() {
  [ -n "$wpid" ] && kill "$wpid" 2>/dev/null && wait "$wpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cp -r "$kits/ok" "$work/kit"
for v in $(env | grep -o '^ORINDEL_[A-Z_]*'); do unset "$v"; done
export ORINDEL_KIT=$work/kit ORINDEL_DATA=$work/data ORINDEL_TEST_STATE=$work/state.json
unset SDL_VIDEO_DRIVER
# A bound on waits for the window, so that a hung one fails the test
# instead of blocking it; never a measure of speed.
patience=$((120 * 20))
status=0
fail() {
  echo "FAIL: $*"
  echo "--- its standard error:"
  sed 's/^/  /' "$work/err"
  status=1
}

# Starts the window and waits for a frame that shows the machine check's
# rows; its process id in pid.
start_window() {
  rm -f "$ORINDEL_TEST_STATE"
  "$orindel" >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq $patience); do
    grep -qF '"prereqs":[{' "$ORINDEL_TEST_STATE" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
  done
  grep -qF '"prereqs":[{' "$ORINDEL_TEST_STATE" 2>/dev/null || fail "the window on Wayland drew no frame of its machine check"
}

# Whether the process runs: neither a zombie (left to a parent that does
# not reap it) nor on its way out (PF_EXITING, 0x4, set before its
# descriptors close).
alive() {
  local fields
  read -r -a fields < <(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null)
  [ ${#fields[@]} -gt 6 ] && [ "${fields[0]}" != Z ] && [ "${fields[0]}" != X ] && (((fields[6] & 4) == 0))
}

# Waits for the window to end (killed when it does not); its status in rc.
wait_window() {
  for _ in $(seq $patience); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "the window did not end $1"; }
  wait $pid
  rc=$?
}

weston_start "$work/weston"
wpid=$weston_pid
start_window
kill -TERM $pid
wait_window "at SIGTERM"
[ $rc = 0 ] || fail "ended by SIGTERM with status $rc, want 0 (the window closed, as on X11)"

# The first probe of the machine check waits, a child of its own asleep,
# until it is ended.
mkdir "$work/tools"
printf '#!/bin/sh\nsleep 3600 &\necho $$ $! >"%s.part"\nmv "%s.part" "%s"\nwait\n' \
  "$work/probe.pids" "$work/probe.pids" "$work/probe.pids" >"$work/tools/xcode-select"
printf '#!/bin/sh\nexit 0\n' >"$work/tools/xcrun"
chmod +x "$work/tools/xcode-select" "$work/tools/xcrun"
ORINDEL_TEST_MACHINE=14.5.0:$work/tools "$orindel" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq $patience); do [ -e "$work/probe.pids" ] && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
probe=$(cat "$work/probe.pids" 2>/dev/null)
[ -n "$probe" ] || fail "the machine check ran no probe"
kill -TERM $pid
wait_window "at SIGTERM during the machine check"
[ $rc = 0 ] && ! grep -Eq 'Sanitizer|runtime error: ' "$work/err" ||
  fail "ended by SIGTERM during the machine check with status $rc, want 0 and no crash"
for p in $probe; do
  alive $p && { fail "the probe's process $p outlived the window"; kill -KILL $p; }
done

start_window
kill -KILL $wpid
wait $wpid 2>/dev/null
wpid=
wait_window "once its compositor was gone"
# Its own end as on X11, not SDL's quit (status 0), a fault's signal (a
# status above 128) nor a crash.
[ $rc = 1 ] && grep -qxF 'Orindel: the display is gone' "$work/err" && ! grep -Eq 'Sanitizer|runtime error: ' "$work/err" ||
  fail "ended with status $rc once its compositor was gone, want 1 saying the display is gone"

no_display_cases "$work/runtime"
for c in "${no_display[@]}"; do
  IFS='|' read -r set named <<<"$c"
  env -u DISPLAY -u WAYLAND_DISPLAY $set "$orindel" >"$work/out" 2>"$work/err"
  rc=$?
  [ $rc = 1 ] && [ "$(wc -l <"$work/err")" = 1 ] &&
    [[ $(cat "$work/err") == "Orindel: cannot start the video system: no display SDL can use ($named; SDL: "*")" ]] ||
    fail "with ${set:-no display variable}: exit status $rc, want 1 and one line naming '$named'"
done
exit $status

#!/usr/bin/env bash
# The graphics device (libtalvo_gfx) and SDL3 are loaded when a program first
# needs them, not by every process: through the launcher, with the dynamic
# loader's list of the files it loads (LD_DEBUG=files), a program that
# returns at once loads neither, and a program that opens a window (on an X
# server of its own) loads SDL3 from the runtime at that point and runs to
# its end as before.
# usage: lazy_graphics_test.sh launcher empty_module empty_exe window_module window_exe
set -uo pipefail
launcher=$1 empty_module=$2 empty_exe=$3 window_module=$4 window_exe=$5
work=$(mktemp -d)
xpid=
cleanup() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data
status=0
fail() {
  echo "$1; the loader's list and standard error:"
  cat "$2"
  status=1
}

LD_DEBUG=files "$launcher" --module "$empty_module" --exe "$empty_exe" >"$work/empty.out" 2>"$work/empty.err"
rc=$?
[ $rc -eq 0 ] || fail "the program that returns at once ended with $rc" "$work/empty.err"
# The list names what every lifted program loads, so it is the loader's.
grep -q 'file=libtalvo_runtime\.so ' "$work/empty.err" || fail "no list of loaded files" "$work/empty.err"
grep -E 'file=[^ ]*lib(talvo_gfx|SDL3)' "$work/empty.err" &&
  fail "the program that returns at once loaded the graphics libraries (above)" "$work/empty.err"

. "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/xvfb.sh"
xvfb_start "$work" -noreset
xpid=$xvfb_pid
LD_DEBUG=files "$launcher" --module "$window_module" --exe "$window_exe" >"$work/window.out" 2>"$work/window.err"
rc=$?
[ $rc -eq 0 ] || fail "the window program ended with $rc" "$work/window.err"
[ "$(cat "$work/window.out")" = "window shown and destroyed" ] ||
  fail "the window program wrote \"$(cat "$work/window.out")\"" "$work/window.err"
# Loaded by a dlopen, not named as needed at start (under the sanitizers the
# interceptor in the launcher makes the call, so the loader names the launcher).
grep -Eq 'file=libSDL3\.so[.0-9]* \[0\]; +dynamically loaded by [^ ]*/(libtalvo_runtime\.so|talvo_launch) ' "$work/window.err" ||
  fail "SDL3 was not loaded by the runtime when the window opened" "$work/window.err"
[ $status -eq 0 ] && echo "the graphics libraries are loaded at the first window, not before"
exit $status

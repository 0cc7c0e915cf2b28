#!/usr/bin/env bash
# Runs the sample game and checks it (check_glgame.py).
#   run_glgame.sh native twin
#     The native twin alone, fed input_messages.txt: its settings must be
#     expected.cfg, its frames and tone complete.
#   run_glgame.sh lifted twin launcher module exe
#     The twin as above, then the lifted game through the launcher on an X
#     server of its own (Xvfb, display from -displayfd, stopped by its process
#     id), as a background run fed input.txt, with a screenshot of every frame.
#     Frames, settings file, registry values, tone and output must match.
#   run_glgame.sh noinput twin launcher module exe
#     Both without input ("glgame noinput": no wait for it): the settings
#     must be expected_noinput.cfg, and the runs must match as above.
#   run_glgame.sh memory twin launcher module exe
#     The lifted game's "bench N" for 100 and for 400 frames on an X server of
#     its own: the long run's peak resident memory is within 32 MiB of the
#     short one's (check_memory.py).
#   run_glgame.sh sigterm twin launcher module exe
#     The lifted game sent SIGTERM (a logoff) while it waits for its input
#     after frame 16: its WM_ENDSESSION saves the settings as they stand, and
#     the process ends with status 143 with both settings files on disk.
#   run_glgame.sh wayland | wayland-sigterm | wayland-lost twin launcher module exe
#     As lifted and sigterm, on Weston's headless compositor with no X server
#     at all; wayland-lost kills the compositor instead of the game while it
#     waits after frame 16: the game ends as at a logoff (one line says the
#     display is gone; its settings saved, status 143, no crash report).
#   run_glgame.sh nodisplay twin launcher module exe
#     The lifted game where no display answers (an X display number no
#     server has, a Wayland socket that is not there, neither set): one line
#     naming what it was given, exit status 2, no crash report.
#   run_glgame.sh xgone twin launcher module exe
#     The lifted game's X server (Xvfb) killed, by SIGKILL and by SIGTERM,
#     while the game waits for its input after frame 16 and while it draws
#     (after frame 4), as at a logout: the game ends as at a logoff, with
#     one line that names the display, status 143, no crash report and the
#     settings its WM_ENDSESSION saves (the frames drawn so far, Runs = 1)
#     in glgame.cfg and registry.txt.
#   run_glgame.sh space twin launcher module exe
#     The lifted game under an address-space limit (ulimit -v 5 GiB) that
#     holds its Windows memory but leaves too little for the graphics
#     device: one line that says so, exit status 2, no crash report.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mode=$1 twin=$2
py=/usr/bin/python3
. "$here/xvfb.sh"
work=$glgame_work
for v in $(env | grep -o '^GLGAME_[A-Z_]*'); do unset "$v"; done
show=glgame_xvfb
case $mode in
  wayland) mode=lifted show=glgame_weston ;;
  wayland-*) mode=${mode#wayland-} show=glgame_weston ;;
esac

if [ "$mode" = memory ]; then
  glgame_xvfb
  export XDG_DATA_HOME=$work/data
  GLGAME_BACKGROUND=1 "$py" "$here/check_memory.py" "$3" "$4" "$5"
  exit $?
fi

if [ "$mode" = sigterm ] || [ "$mode" = lost ]; then
  $show
  l=$work/sigterm
  mkdir -p "$l/frames"
  export XDG_DATA_HOME=$l/data
  GLGAME_BACKGROUND=1 GLGAME_SHOT_EVERY=1 GLGAME_SHOT_DIR=$l/frames "$3" --module "$4" --exe "$5" >"$l/out" 2>"$l/err" &
  pid=$!
  for _ in $(seq 1200); do [ -e "$l/frames/frame_00016.bmp" ] && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
  if [ "$mode" = sigterm ]; then
    kill -TERM $pid
  else
    kill -KILL "$glgame_wpid"
    wait "$glgame_wpid" 2>/dev/null
    glgame_wpid=
  fi
  wait $pid
  rc=$?
  status=0
  [ $rc -eq 143 ] || { echo "exit status $rc, want 143"; status=1; }
  [ "$mode" = sigterm ] || grep -q ": the display $WAYLAND_DISPLAY is gone: ending the game as a logoff$" "$l/err" ||
    { echo "no line saying the display is gone"; status=1; }
  [ -z "$(find "$l/data" -path '*crashes*' -type f)" ] && ! grep -q '^FATAL' "$l/err" ||
    { echo "a crash report was written"; status=1; }
  grep -qx 'frames=16' "$l/data/glgame/drive_c/glgame.cfg" 2>/dev/null ||
    { echo "glgame.cfg does not hold the 16 frames rendered:"; cat "$l/data/glgame/drive_c/glgame.cfg"; status=1; }
  grep -qP '^runs\t4\t01000000$' "$l/data/glgame/registry.txt" 2>/dev/null ||
    { echo "registry.txt does not hold Runs = 1:"; cat "$l/data/glgame/registry.txt"; status=1; }
  if [ $status -ne 0 ]; then
    echo "--- output:"; cat "$l/out"
    echo "--- standard error (last 40 lines):"; tail -n 40 "$l/err"
  fi
  exit $status
fi

if [ "$mode" = nodisplay ]; then
  glgame_lavapipe
  status=0
  no_display_cases "$work/runtime"
  for c in "${no_display[@]}"; do
    IFS='|' read -r set named <<<"$c"
    rm -rf "$work/data"
    env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEO_DRIVER XDG_DATA_HOME="$work/data" \
      $set GLGAME_BACKGROUND=1 "$3" --module "$4" --exe "$5" >"$work/out" 2>"$work/err"
    rc=$?
    last=$(tail -n 1 "$work/err")
    if [ $rc != 2 ] || [[ $last != *": cannot open a window: no display SDL can use ($named; SDL: "*")" ]] ||
      [ -n "$(find "$work/data" -path '*crashes*' -type f)" ] || grep -q '^FATAL' "$work/err"; then
      echo "FAIL: with ${set:-no display variable}: exit status $rc (want 2, one line naming '$named', no crash report); standard error:"
      sed 's/^/  /' "$work/err"
      status=1
    fi
  done
  exit $status
fi

# Every case is bounded: a game that outlives its display by this much hangs.
xgone_patience_s=30
if [ "$mode" = xgone ]; then
  status=0
  fail() { echo "FAIL: X server killed by SIG$sig after frame $after: $*"; status=1; }
  # signal to the X server, the frame after which it is sent
  while read -r sig after; do
    case_dir=$work/xgone-$sig-$after
    mkdir -p "$case_dir/frames"
    glgame_xvfb
    export XDG_DATA_HOME=$case_dir/data
    GLGAME_BACKGROUND=1 GLGAME_SHOT_EVERY=1 GLGAME_SHOT_DIR=$case_dir/frames "$3" --module "$4" --exe "$5" \
      >"$case_dir/out" 2>"$case_dir/err" &
    pid=$!
    shot=$case_dir/frames/$(printf 'frame_%05d.bmp' "$after")
    for _ in $(seq 1200); do [ -e "$shot" ] && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done
    [ -e "$shot" ] || fail "the game never drew frame $after"
    kill -"$sig" "$glgame_xpid"
    wait "$glgame_xpid" 2>/dev/null
    glgame_xpid=
    for _ in $(seq $((xgone_patience_s * 20))); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
    if kill -0 $pid 2>/dev/null; then
      fail "the game still runs ${xgone_patience_s} s after its display went away (hung)"
      kill -KILL $pid
    fi
    wait $pid
    rc=$?
    # As at a logoff (SIGTERM): status 128 + 15.
    [ $rc -eq 143 ] || fail "exit status $rc, want 143"
    said=$(grep -c "^[^ ]*: the display $DISPLAY is gone: ending the game as a logoff$" "$case_dir/err")
    [ "$said" = 1 ] || fail "$said lines name the display $DISPLAY as gone, want 1"
    cfg=$case_dir/data/glgame/drive_c/glgame.cfg
    frames=$(sed -n 's/^frames=//p' "$cfg" 2>/dev/null)
    # WM_ENDSESSION saves the frames drawn so far: at least those seen, and
    # no more than the 16 before the wait for input.
    [ -n "$frames" ] && [ "$frames" -ge "$after" ] && [ "$frames" -le 16 ] ||
      { fail "glgame.cfg does not hold the frames drawn ($after to 16):"; cat "$cfg"; }
    grep -qP '^runs\t4\t01000000$' "$case_dir/data/glgame/registry.txt" 2>/dev/null ||
      { fail "registry.txt does not hold Runs = 1:"; cat "$case_dir/data/glgame/registry.txt"; }
    [ -z "$(find "$XDG_DATA_HOME" \( -path '*crashes*' -o -path '*hangs*' \) -type f)" ] ||
      fail "a crash or hang report was written"
    ! grep -q '^FATAL' "$case_dir/err" || fail "it ended by a fatal error"
    ! grep -q 'has not ended' "$case_dir/err" || fail "its end was cut short by its time bound"
    if [ $status -ne 0 ]; then
      echo "--- standard error (last 40 lines):"; tail -n 40 "$case_dir/err"
    fi
  done <<'CASES'
KILL 16
TERM 16
KILL 4
TERM 4
CASES
  exit $status
fi

if [ "$mode" = space ]; then
  glgame_xvfb
  export XDG_DATA_HOME=$work/data
  (ulimit -v $((5 << 20)) && GLGAME_BACKGROUND=1 exec "$3" --module "$4" --exe "$5" -- bench 5) \
    >"$work/out" 2>"$work/err"
  rc=$?
  status=0
  [ $rc = 2 ] || { echo "FAIL: exit status $rc, not 2"; status=1; }
  # The game's own lines on standard error (the device's name) may come first.
  last=$(tail -n 1 "$work/err")
  grep -Eq '^[^ ]+: the game needs at least [0-9]+ MiB of address space \(the graphics device\), but the address-space limit \(ulimit -v\) is 5120 MiB$' <<<"$last" ||
    { echo "FAIL: not the line that says what is needed"; status=1; }
  [ -z "$(find "$XDG_DATA_HOME" -path '*crashes*' -type f)" ] || { echo "FAIL: a crash report was written"; status=1; }
  [ $status = 0 ] || { echo "--- its standard error:"; cat "$work/err"; }
  exit $status
fi

expected=$here/expected.cfg args=() input=(GLGAME_INPUT=$here/input_messages.txt)
script=(GLGAME_TEST_INPUT=$here/input.txt)
if [ "$mode" = noinput ]; then
  expected=$here/expected_noinput.cfg args=(noinput) input=() script=()
fi
n=$work/native
mkdir -p "$n/frames"
env "${input[@]}" GLGAME_SHOT_DIR=$n/frames GLGAME_ROOT=$n \
  GLGAME_REGISTRY=$n/registry.tsv GLGAME_AUDIO_DUMP=$n/audio.raw "$twin" "${args[@]}" >"$n/out" 2>"$n/err"
rc=$?
echo "exit=$rc" >>"$n/out"
if [ "$mode" = native ]; then
  "$py" "$here/check_glgame.py" native "$expected" "$n"
  exit $?
fi

launcher=$3 module=$4 exe=$5
l=$work/lifted
mkdir -p "$l/frames" "$l/data"
$show
export XDG_DATA_HOME=$l/data
env "${script[@]}" GLGAME_BACKGROUND=1 GLGAME_SHOT_EVERY=1 GLGAME_SHOT_DIR=$l/frames \
  GLGAME_AUDIO_DUMP=$l/audio.raw "$launcher" --module "$module" --exe "$exe" -- "${args[@]}" >"$l/out" 2>"$l/err"
rc=$?
echo "exit=$rc" >>"$l/out"
cp "$l/data/glgame/registry.txt" "$l/registry.txt" 2>/dev/null
cp "$l/data/glgame/drive_c/glgame.cfg" "$l/glgame.cfg" 2>/dev/null
"$py" "$here/check_glgame.py" lifted "$expected" "$n" "$l"
status=$?
if [ $status -ne 0 ]; then
  echo "--- lifted run's output:"; cat "$l/out"
  echo "--- lifted run's standard error (last 40 lines):"; tail -n 40 "$l/err"
fi
exit $status

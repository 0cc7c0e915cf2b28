#!/usr/bin/env bash
# Builds the system and runs the sample game glgame: a 32-bit Windows program
# (samples/glgame, built from our own C with mingw-w64) lifted to C++,
# compiled into a game module and started by the launcher. It opens a window,
# renders its 3D scene through the OpenGL emulation, plays a tone, takes its
# scripted input (samples/glgame/input.txt; SAMPLE_INTERACTIVE=1 leaves the
# keys to you: arrows spin the cube, F toggles fog, a click sets the marker,
# Return ends the input pause after frame 16), saves its settings and quits.
# With a display it runs in a window (X11 where DISPLAY is set, else
# Wayland); without one, under an Xvfb of its own. SDL3_PREFIX, which
# install_deps.sh honours, names the SDL3 to build against.
# Every frame is saved as a BMP screenshot (SAMPLE_SHOTS, default
# build/sample_shots). Exits with the game's exit code (0 when it ran).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TALVO_BUILD_DIR:-$root/build}
jobs=$(nproc)

bash "$root/scripts/install_deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${SDL3_PREFIX:+-DSDL3_PREFIX=$SDL3_PREFIX} ${TALVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs" --target talvo_launch glgame_module_build >/dev/null

game=$build/samples/glgame
shots=${SAMPLE_SHOTS:-$build/sample_shots}
rm -rf "$shots"
mkdir -p "$shots"
# The emulated C: drive and registry go under the data folder; keep the sample's apart.
export XDG_DATA_HOME=${XDG_DATA_HOME:-$build/sample_data}
export GLGAME_SHOT_EVERY=1 GLGAME_SHOT_DIR=$shots
[ -n "${SAMPLE_INTERACTIVE:-}" ] || export GLGAME_TEST_INPUT=$root/samples/glgame/input.txt

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: running under Xvfb" >&2
  . "$root/samples/glgame/xvfb.sh"
  glgame_xvfb
  export GLGAME_BACKGROUND=1
fi

set +e
"$build/runtime/talvo_launch" --module "$game/glgame_module_lifted/libglgame_module.so" --exe "$game/glgame.exe" "$@"
rc=$?
set -e
echo "exit code: $rc" >&2
echo "screenshots: $shots (frame_00001.bmp ... one a frame)" >&2
echo "settings: $XDG_DATA_HOME/glgame/drive_c/glgame.cfg and $XDG_DATA_HOME/glgame/registry.txt" >&2
exit $rc

#!/usr/bin/env bash
# The scratch home holds whatever the runner's environment says: each
# folder's scratch_home script (talvo_scratch_home in cmake/Talvo.cmake),
# read by ctest as the build reads it, under a runner whose HOME, XDG
# folders and Orindel data folder point elsewhere and that is on a Wayland
# desktop (WAYLAND_DISPLAY). Its check must pass.
# Each variable changed after the script (one at a time), the check must
# fail naming that variable with the value it had.
# argv: the build's scratch_home folder.
set -uo pipefail
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
shopt -s nullglob
found=("$scripts"/*.cmake)
if [ ${#found[@]} -eq 0 ]; then
  echo "FAIL: no scratch_home scripts in $scripts"
  exit 1
fi
for f in "${found[@]}"; do echo "include(\"$f\")"; done >"$work/CTestTestfile.cmake"
poison=$work/the-runners-own
out=$(cd "$work" && env HOME="$poison" ORINDEL_DATA="$poison/orindel" XDG_DATA_HOME="$poison/data" \
  XDG_CONFIG_HOME="$poison/config" XDG_CACHE_HOME="$poison/cache" XDG_STATE_HOME="$poison/state" \
  TEST_TMPDIR="$poison/tmp" WAYLAND_DISPLAY="$poison/wayland" \
  ctest --no-tests=error --output-on-failure 2>&1)
rc=$?
if [ "$rc" != 0 ]; then
  echo "FAIL: under a runner with its own HOME, XDG folders and ORINDEL_DATA the scratch-home checks said:"
  echo "$out" | sed 's/^/  /'
  exit 1
fi

one=${found[0]}
for var in HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME ORINDEL_DATA TEST_TMPDIR WAYLAND_DISPLAY; do
  printf 'include("%s")\nset(ENV{%s} "%s")\n' "$one" "$var" "$poison/$var" >"$work/CTestTestfile.cmake"
  out=$(cd "$work" && ctest --no-tests=error --output-on-failure 2>&1)
  rc=$?
  if [ "$rc" = 0 ] || [[ $out != *"$var=$poison/$var"* ]]; then
    echo "FAIL: with $var=$poison/$var the scratch-home check exited $rc and said:"
    echo "$out" | sed 's/^/  /'
    exit 1
  fi
done

#!/usr/bin/env bash
# Frames per second of the sample game's scene, lifted (through the launcher,
# on lavapipe under an Xvfb of its own) beside its native twin on Mesa's
# OpenGL (llvmpipe), both 320x240 and N frames (default 300) rendered as fast
# as they go ("bench N": no timer, no input wait). The lifted run is sampled
# with perf (user-space CPU clock, every thread); the processor time per
# frame spent in libtalvo_opengl and libtalvo_gfx is its samples in those
# libraries over the frames.
#   bench_glgame.sh [build folder] [frames]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
frames=${2:-300}
here=$root/samples/glgame
gb=$build/samples/glgame
. "$here/xvfb.sh"
work=$glgame_work
for v in $(env | grep -o '^GLGAME_[A-Z_]*'); do unset "$v"; done

fps() { awk -v f="$1" -v ms="$2" 'BEGIN { printf "%.1f", f * 1000 / (ms > 0 ? ms : 1) }'; }

GLGAME_ROOT=$work "$gb/glgame_native" bench "$frames" >"$work/native.out" || { cat "$work/native.out"; exit 1; }
nf=$(sed -n 's/^bench_frames=//p' "$work/native.out") nms=$(sed -n 's/^bench_ms=//p' "$work/native.out")

glgame_xvfb
export XDG_DATA_HOME=$work/data
GLGAME_BACKGROUND=1 perf record -q -e cpu-clock:u -F 2000 -o "$work/perf.data" -- \
  "$build/runtime/talvo_launch" --module "$gb/glgame_module_lifted/libglgame_module.so" --exe "$gb/glgame.exe" \
  -- bench "$frames" >"$work/lifted.out" 2>"$work/lifted.err" || { cat "$work/lifted.out" "$work/lifted.err"; exit 1; }
lf=$(sed -n 's/^bench_frames=//p' "$work/lifted.out") lms=$(sed -n 's/^bench_ms=//p' "$work/lifted.out")

echo "sample game scene, 320x240, $frames frames"
echo "  native twin on Mesa (llvmpipe): $(fps "$nf" "$nms") frames/s ($nms ms)"
echo "  lifted on lavapipe:             $(fps "$lf" "$lms") frames/s ($lms ms)"
# Self time by library (children not counted), in samples of 0.5 ms.
perf report -i "$work/perf.data" --stdio --sort dso -q -F sample,dso --no-children -g none 2>/dev/null |
  awk -v frames="$lf" '
    $1 ~ /^[0-9]+$/ { total += $1 }
    $2 ~ /libtalvo_(opengl|gfx)/ { printf "  %s: %.3f ms of processor time a frame\n", $2, $1 * 0.5 / frames }
    END { printf "  whole lifted run: %.3f ms of processor time a frame (every thread, lavapipe included)\n", total * 0.5 / frames }'

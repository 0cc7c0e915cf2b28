#!/usr/bin/env bash
# Frames per second of the sample game's scene, lifted (through the launcher,
# on lavapipe) beside its native twin (Mesa's OpenGL on llvmpipe), and where a
# lifted frame's processor time goes.
#   bench_glgame.sh [build folder] [frames] [WxH] [warm-up frames]
# Defaults: build, 300 frames, 320x240, 60 warm-up frames.
#
# Both draw the same frames ("bench N": no timer, no input wait) and both
# present every frame to the same X server (an Xvfb of the script's own):
# the lifted game through its swap chain, the twin through an X window
# (GLGAME_PRESENT), each without waiting for a vertical blank. The steady
# state is measured apart from the first frames, which compile the
# pipelines and shaders: each side runs twice, W frames and W + N frames, and
# every figure is the long run's less the short one's, over N.
#
# Each run is sampled with perf (cpu-clock, kernel included, every thread of
# the process); the samples are summed by library: the project's own code
# (GL emulation, graphics device, runtime and launcher, image, the lifted
# game module), the rasteriser (lavapipe or llvmpipe, their JIT code, LLVM)
# and the rest (kernel, C and C++ libraries, X client libraries, SDL, the
# Vulkan loader, ...). The X server's own processor time is read from /proc.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
frames=${2:-300}
size=${3:-320x240}
warm=${4:-60}
die() { echo "bench_glgame.sh: $*" >&2; exit 2; }
[[ $frames =~ ^[0-9]+$ ]] && ((frames >= 10 && frames <= 100000)) || die "frames: a number from 10 to 100000"
[[ $warm =~ ^[0-9]+$ ]] && ((warm >= 1 && warm <= 100000)) || die "warm-up frames: a number from 1 to 100000"
[[ $size =~ ^([0-9]+)x([0-9]+)$ ]] || die "size: WxH, e.g. 640x480"
w=${BASH_REMATCH[1]} h=${BASH_REMATCH[2]}
((w >= 16 && w <= 4096 && h >= 16 && h <= 4096)) || die "size: each side from 16 to 4096"
command -v perf >/dev/null || die "perf is not installed (Debian: linux-perf)"
here=$root/samples/glgame
gb=$build/samples/glgame
twin=$gb/glgame_native launcher=$build/runtime/talvo_launch
module=$gb/glgame_module_lifted/libglgame_module.so exe=$gb/glgame.exe
for f in "$twin" "$launcher" "$module" "$exe"; do [ -e "$f" ] || die "missing $f (build glgame_native and glgame_module)"; done
. "$here/xvfb.sh"
work=$glgame_work
for v in $(env | grep -o '^GLGAME_[A-Z_]*'); do unset "$v"; done

# A screen that holds the window with its frame.
glgame_xvfb -screen 0 "$((w + 200 > 1024 ? w + 200 : 1024))x$((h + 200 > 768 ? h + 200 : 768))x24"
export XDG_DATA_HOME=$work/data
mkdir -p "$work/root"

# Processor time of the X server so far, in ms.
xtime() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%d", ($14 + $15) * 1000 / hz }' "/proc/$glgame_xpid/stat"; }

# run SIDE COUNT: one run of COUNT frames under perf; writes
# $work/SIDE.COUNT.{out,err,data,dso} and prints the game's bench_ms.
run() {
  local side=$1 n=$2 base=$work/$1.$2 x0 x1
  local -a cmd=("$twin")
  [ "$side" = lifted ] && cmd=("$launcher" --module "$module" --exe "$exe" --)
  x0=$(xtime)
  GLGAME_ROOT=$work/root GLGAME_PRESENT=1 GLGAME_BACKGROUND=1 \
    perf record -q -e cpu-clock -F 2000 -o "$base.data" -- "${cmd[@]}" bench "$n" size "$size" \
    >"$base.out" 2>"$base.err" || { echo "$side run of $n frames failed:" >&2; cat "$base.out" "$base.err" >&2; exit 1; }
  x1=$(xtime)
  grep -q "^client_w=$w\$" "$base.out" && grep -q "^client_h=$h\$" "$base.out" ||
    die "$side: the client area is not $size"$'\n'"$(cat "$base.out")"
  # Time by library (no children): "period_ns name", the name may hold spaces.
  perf report -i "$base.data" --stdio -q --sort dso -F period,dso 2>/dev/null |
    awk '$1 ~ /^[0-9]+$/ { p = $1; sub(/^[ \t]*[0-9]+[ \t]+/, ""); sub(/[ \t]+$/, ""); print p "\t" $0 }' >"$base.dso"
  printf '%s\tX server\n' "$(((x1 - x0) * 1000000))" >"$base.x"
  sed -n 's/^bench_ms=//p' "$base.out"
}

load=$(cut -d' ' -f1 /proc/loadavg)
declare -A ms
for side in native lifted; do
  for n in "$warm" "$((warm + frames))"; do ms[$side.$n]=$(run "$side" "$n") || exit 1; done
done
long=$((warm + frames))
fps() {
  awk -v f="$frames" -v w="$warm" -v a="${ms[$1.$warm]}" -v b="${ms[$1.$long]}" \
    'BEGIN { d = b - a; if (d <= 0) printf "n/a"; else printf "%.1f frames/s (%.2f ms a frame)", f * 1000 / d, d / f
             printf "; the first %d: %d ms", w, a }'
}

echo "sample game scene, ${size}, frames $((warm + 1))-$long (of runs of $warm and $long frames), both presenting to one Xvfb"
echo "  (load average $load at the start, $(nproc) processors)"
echo "  native twin on Mesa's OpenGL (llvmpipe): $(fps native)"
echo "  lifted on the emulation (lavapipe):      $(fps lifted)"
echo "processor time a frame in the steady state, ms (perf cpu-clock, every thread):"
# Groups of libraries; the table is the long run's time less the short run's.
awk -F '\t' -v frames="$frames" -v warm="$warm" -v long="$long" -v work="$work" '
  function group(d) {
    if (d ~ /libtalvo_opengl/) return "p1 GL emulation (libtalvo_opengl)"
    if (d ~ /libtalvo_gfx/) return "p2 graphics device (libtalvo_gfx)"
    if (d ~ /libtalvo_runtime|talvo_launch/) return "p3 runtime (libtalvo_runtime, talvo_launch)"
    if (d ~ /libtalvo_/) return "p4 other project libraries (libtalvo_*)"
    if (d ~ /libglgame_module|glgame_native/) return "p5 the game (lifted module, or the twin)"
    if (d ~ /libvulkan_lvp|swrast_dri|libgallium|libLLVM|^\[JIT\]|anon/) return "r1 rasteriser (lavapipe/llvmpipe, JIT, LLVM)"
    if (d ~ /kernel/) return "s1 kernel"
    if (d ~ /^(libc|libm|libstdc\+\+|libgcc_s|ld-linux)/) return "s2 C and C++ libraries"
    if (d ~ /^lib(X|xcb|xshm)/) return "s3 X client libraries"
    if (d ~ /^libSDL/) return "s4 SDL"
    if (d == "X server") return "x1 X server (Xvfb, its own process)"
    return "s5 other (Vulkan loader, EGL/GL dispatch, ...)"
  }
  FNR == 1 {
    n = split(FILENAME, part, "/"); split(part[n], f, ".")
    side = f[1]; sign = (f[2] == long) ? 1 : -1
  }
  { t[group($2), side] += sign * $1; seen[group($2)] = 1 }
  END {
    printf "  %-48s %9s %9s %7s\n", "", "native", "lifted", "lifted%"
    total["native"] = total["lifted"] = 0
    for (g in seen) if (g !~ /^x/) for (s in total) total[s] += t[g, s]
    m = 0
    for (g in seen) keys[++m] = g
    for (i = 2; i <= m; i++) for (j = i; j > 1 && keys[j - 1] > keys[j]; j--) { k = keys[j]; keys[j] = keys[j - 1]; keys[j - 1] = k }
    for (i = 1; i <= m; i++) {
      g = keys[i]; c = substr(g, 1, 1)
      if (c == "x") continue
      if (c != last && last != "") line(last)
      last = c
      row("    " substr(g, 4), t[g, "native"], t[g, "lifted"], c != "x")
      sum[c, "native"] += t[g, "native"]; sum[c, "lifted"] += t[g, "lifted"]
    }
    line(last)
    row("  all of the process", total["native"], total["lifted"], 1)
    g = "x1 X server (Xvfb, its own process)"
    row("  " substr(g, 4), t[g, "native"], t[g, "lifted"], 0)
  }
  function line(c) {
    if (c == "p") row("  the project'"'"'s own code", sum[c, "native"], sum[c, "lifted"], 1)
    if (c == "r") row("  the rasteriser", sum[c, "native"], sum[c, "lifted"], 1)
    if (c == "s") row("  the rest", sum[c, "native"], sum[c, "lifted"], 1)
  }
  function row(name, a, b, share) {
    printf "  %-48s %9.3f %9.3f", name, a / 1e6 / frames, b / 1e6 / frames
    if (share && total["lifted"] > 0) printf " %6.1f%%", 100 * b / total["lifted"]
    printf "\n"
  }' "$work"/native."$warm".dso "$work"/native."$long".dso "$work"/lifted."$warm".dso "$work"/lifted."$long".dso \
  "$work"/native."$warm".x "$work"/native."$long".x "$work"/lifted."$warm".x "$work"/lifted."$long".x

# The sample game's build: lifts k32app.exe and k32dll.dll with talvo_lift,
# compiles the generated files in parallel with clang++, links the game
# module and installs it with the kit's stamp. Arguments: kit, game, data.
# Long work runs in the background so that SIGTERM is answered at once.
# Exit statuses: 10 no compiler, 11 game incomplete, 12 no disk space,
# 13 lift failed, 14 compile failed, 15 link failed, 16 cannot write in the
# data folder, 17 cannot read a file of the kit, 143 terminated. The disk
# filling up during the build is 12 too.
kit=$1 game=$2 data=$3
. "$kit/tools.env"
read -r stamp < "$kit/stamp.txt"
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
work="$data/build/work-$$"

# Work folders of builds that were killed: ps finds no process by their
# number (status 1). One whose process runs, whoever it is, stays; a number
# with a leading zero is none of ours (and ps would read it as octal).
for old in "$data"/build/work-*; do
  pid=${old##*/work-}
  case $pid in '' | 0* | *[!0-9]* | $$) continue ;; esac
  ps -p "$pid" >/dev/null 2>&1
  [ $? -eq 1 ] && rm -rf "$old"
done

stop() {
  local pids
  pids=$(jobs -p)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  wait
  rm -rf "$work"
  exit 143
}
trap stop TERM INT

# Runs a step that writes in the data folder; when it fails, the build
# stops there with the system's reason (the end of the tool's message).
writes() {
  local err
  err=$("$@" 2>&1) && return
  echo "cannot write in $data: ${err##*: }"
  rm -rf "$work"
  exit 16
}

# After a tool failed: when the disk of the data folder is full, the build
# stops with that as its last line. A tool's own words may be lost then
# (its log cannot be written either), so the disk is asked too: no more
# than a few pages can be written in the work folder.
stop_when_full() {
  if ! grep -qs "No space left on device" "$@" && head -c 65536 /dev/zero 2>/dev/null >"$work/space-left"; then
    return
  fi
  echo "no space left in $data: the disk is full"
  rm -rf "$work"
  exit 12
}

echo "Orindel game module $stamp: $jobs jobs"
# Each stop says why in its last line, which the setup shows.
for f in k32app.exe k32dll.dll; do
  [ -f "$game/$f" ] || { echo "the installed game has no $f: install it again"; exit 11; }
done
command -v "$TALVO_CXX" >/dev/null || { echo "no compiler at $TALVO_CXX"; exit 10; }
avail=$(df -Pk "$data" | awk 'NR == 2 { print $4 }')
[ "${avail:-0}" -ge 204800 ] || { echo "$((${avail:-0} / 1024)) MB free in $data, 200 MB needed"; exit 12; }

begin=$(date +%s)
rm -rf "$work"
writes mkdir -p "$work/obj" "$data/logs"
log="$data/logs/build-$(date -u +%Y%m%d-%H%M%S)-$$.log"
echo "prepared $work"

echo "lifting the game code"
"$TALVO_LIFT" --exe "$game/k32app.exe" --symbols "$kit/lists/k32app" --manifest "$kit/lists/none.manifest" \
  --module "$game/k32dll.dll" --symbols "$kit/lists/k32dll" --manifest "$kit/lists/none.manifest" \
  --out "$work/generated" >"$work/lift.log" 2>&1 &
wait $! || { cat "$work/lift.log"; stop_when_full "$work/lift.log"; rm -rf "$work"; exit 13; }
lifted=$(date +%s)

files=("$work"/generated/gen_*.cpp "$work/generated/table.cpp" "$TALVO_ROOT/runtime/lifted_table.cpp")
echo "compiling ${#files[@]} files"
declare -A running
failed=()
finish_one() {
  local pid status
  wait -n -p pid
  status=$?
  [ $status -eq 0 ] || failed+=("$work/obj/${running[$pid]}.log")
  echo "compiled ${running[$pid]}"
  unset "running[$pid]"
}
for f in "${files[@]}"; do
  name=$(basename "$f")
  $TALVO_CXX $TALVO_CXXFLAGS -I"$TALVO_ROOT" -c "$f" -o "$work/obj/${name%.cpp}.o" >"$work/obj/$name.log" 2>&1 &
  running[$!]=$name
  [ ${#running[@]} -ge "$jobs" ] && finish_one
done
while [ ${#running[@]} -gt 0 ]; do finish_one; done
if [ ${#failed[@]} -ne 0 ]; then
  cat "$work"/obj/*.log
  stop_when_full "${failed[@]}"
  rm -rf "$work"
  exit 14
fi
compiled=$(date +%s)

echo "linking"
libdirs=()
for lib in $TALVO_LIBS; do libdirs+=("-Wl,-rpath,$(dirname "$lib")"); done
$TALVO_CXX -shared -o "$work/thvl.dylib" "$work"/obj/*.o $TALVO_LIBS "${libdirs[@]}" -Wl,--no-undefined \
  >"$work/link.log" 2>&1 &
wait $! || { cat "$work/link.log"; stop_when_full "$work/link.log"; rm -rf "$work"; exit 15; }
# Nothing is signed on this host; the step is kept for the progress.
echo "signing"

echo "installing the module"
writes mkdir -p "$work/next"
writes mv "$work/thvl.dylib" "$work/next/thvl.dylib"
# The module carries the kit's stamp as it is now. A kit that moved or lost
# it meanwhile is no fault of the data folder: said as the kit's.
kit_stamp=$(cat "$kit/stamp.txt" 2>&1) || {
  echo "cannot read the kit's file $kit/stamp.txt: ${kit_stamp##*: }"
  rm -rf "$work"
  exit 17
}
put() { printf '%s' "$2" >"$1"; }
writes put "$work/next/stamp.txt" "$kit_stamp"
[ -e "$data/build/current" ] && writes mv "$data/build/current" "$work/previous"
writes mv "$work/next" "$data/build/current"
rm -rf "$work"

end=$(date +%s)
echo "k32 sample built in $((end - begin))s; lift $((lifted - begin))s, compile $((compiled - lifted))s" >"$log"
echo "built: $data/build/current/thvl.dylib"

#!/usr/bin/env bash
# Installed game files deleted and moved away (the lifted w32gone guest):
# a run that deletes, moves and renames them, then a second run on the same
# data folder, which must find them still gone; the install tree must be
# unchanged afterwards. Each run's output must equal its expected file.
# DATA_DISK: a folder (a disk's mount) to keep the data folder on;
# SECOND_DISK: another disk, which C:\saves, the overlay and the game
# folder are put on (tests/disks/on_disk.sh).
# usage: run_gone.sh launcher module exe expected expected_again
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4 expected_again=$5
work=$(mktemp -d)
export XDG_DATA_HOME=$work/data
[ -n "${DATA_DISK:-}" ] && XDG_DATA_HOME=$(mktemp -d "$DATA_DISK/data.XXXXXX")
game=$work/game
[ -n "${SECOND_DISK:-}" ] && game=$(mktemp -d "$SECOND_DISK/game.XXXXXX")
trap 'chmod -R u+w "$game" 2>/dev/null; rm -rf "$work" "$XDG_DATA_HOME" "$game"' EXIT
data=$XDG_DATA_HOME/w32gone
mkdir -p "$data/drive_c/saves" "$game/data" "$game/Maps"
if [ -n "${SECOND_DISK:-}" ]; then
  second=$(mktemp -d "$SECOND_DISK/second.XXXXXX")
  mkdir -p "$second/saves" "$second/install"
  rmdir "$data/drive_c/saves"
  ln -s "$second/saves" "$data/drive_c/saves"
  ln -s "$second/install" "$data/install"
fi
cp "$exe" "$game/w32gone.exe"
for f in a b c d e f g h i readme; do printf 'install %s\n' "$f" >"$game/data/$f.txt"; done
printf 'install m1\n' >"$game/Maps/m1.map"
printf 'install m2\n' >"$game/Maps/m2.map"
mkdir -p "$game/Sounds/sub" "$game/Music"
for f in s1 s2 s3; do printf 'install %s\n' "$f" >"$game/Sounds/$f.wav"; done
printf 'install s4\n' >"$game/Sounds/sub/s4.wav"
printf 'install m\n' >"$game/Music/m.mid"
mkdir -p "$game/Levels/sub"
for f in l1 l2 l4; do printf 'install %s\n' "$f" >"$game/Levels/$f.lvl"; done
printf 'install l5\n' >"$game/Levels/sub/l5.lvl"
chmod -R a-w "$game"
sum() { (cd "$game" && find . -printf '%p %m %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort); }
before=$(sum)
status=0
run() {
  local want=$1
  shift
  "$launcher" --module "$module" --exe "$game/w32gone.exe" --game "$game" --guest-dir 'C:\Games\w32gone' "$@" \
    >"$work/out" 2>"$work/err"
  echo "exit=$?" >>"$work/out"
  if ! diff -u "$want" "$work/out"; then
    echo "FAIL: the run ${*:-first} differs from $want (above); its standard error:"
    cat "$work/err"
    status=1
  fi
}
run "$expected"
run "$expected_again" -- again
if [ "$(sum)" != "$before" ]; then
  echo "FAIL: the install tree changed:"
  diff <(echo "$before") <(sum)
  status=1
fi
[ $status = 0 ] && echo "installed files deleted and moved stay gone${DATA_DISK:+ (data on $DATA_DISK)}${SECOND_DISK:+ (second disk)}"
exit $status

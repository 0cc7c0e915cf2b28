#!/usr/bin/env bash
# File names beyond ASCII and in another case (the lifted w32names guest),
# with the data folder and the game folder on a disk of the table:
#   here:  the build's own disk (ext4 or alike: every byte but '/' and NUL a
#          name may hold, case told apart); a save made before names were
#          converted, under its code page 1252 bytes, must still open;
#   exfat, fat: an image through FUSE (tests/disks/disk_image.sh): UTF-8
#          names only, case ignored. Skipped (77, saying why) where this
#          account cannot mount one.
#   ext2:  an image whose file times have whole seconds (disk_image.sh),
#          names as on the build's own disk.
# The guest's output must equal the expected file, and the host must hold
# the game's names as UTF-8 in composed form, with the install tree's
# spelling kept.
# usage: run_names.sh launcher module exe expected here|exfat|fat|ext2
set -uo pipefail
launcher=$1 module=$2 exe=$3 expected=$4 disk=$5
here=$(cd "$(dirname "$0")" && pwd)

if [ "$disk" != here ] && [ -z "${DISK_IMAGE_MOUNT:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  bash "$here/../../../tests/disks/disk_image.sh" with "$disk" "$work" bash "$0" "$@"
  exit $?
fi

work=$(mktemp -d "${DISK_IMAGE_MOUNT:-${TMPDIR:-/tmp}}/names.XXXXXX")
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
data=$XDG_DATA_HOME/w32names
saves=$data/drive_c/saves
game=$work/game
mkdir -p "$saves" "$game/Maps"
cp "$exe" "$game/w32names.exe"
printf 'pak\n' >"$game/Data.pak"
printf 'm1\n' >"$game/Maps/m1.map"
printf 'save\n' >"$saves/save.dat"
printf 'other\n' >"$saves/other.dat"
# fusefat takes no name beyond ASCII (EPERM, and its folder may read empty
# after): there the guest leaves those out.
mode=() want=$expected
if [ "$disk" = fat ]; then
  mode=(-- ascii) want=${expected%.txt}_ascii.txt
else
  printf 'thorn\n' >"$saves/"$'Tho\xcc\x88rn.txt'  # decomposed, as macOS hands it out
  printf 'th\n' >"$game/Maps/"$'Th\xc3\xb6r.map'   # found by masks in another case
  printf 'ext\n' >"$saves/"$'\xc5\x81o\xcc\x81dz\xcc\x81_\xc4\x81_\xe4\xb8\xad.txt'  # outside code page 1252
fi
chmod -R a-w "$game" 2>/dev/null  # not on FAT, whose files keep their mode
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
run() {
  "$launcher" --module "$module" --exe "$game/w32names.exe" --game "$game" --guest-dir 'C:\Games\w32names' "$@" \
    >"$work/run" 2>"$work/err"
  local rc=$?
  { cat "$work/run"; echo "exit=$rc"; } >"$work/out"
}

run "${mode[@]}"
if ! diff -u "$want" "$work/out"; then
  fail "the run on $disk differs from $want (above); its standard error:"
  cat "$work/err"
fi
# Host names: UTF-8, composed; none of code page 1252's bytes.
[ "$disk" = fat ] || [ -f "$saves/"$'Karte_\xc3\xbc.sav' ] || fail "no Karte_ü.sav (UTF-8, composed) in $saves: $(ls "$saves" | od -c | head -5)"
for f in "$saves"/* "$data"/install/* "$data"/install/*/*; do
  [ -e "$f" ] || continue
  printf '%s' "$f" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 || fail "a host name that is not UTF-8: $(printf '%s' "$f" | od -c)"
done
ls "$saves" | grep -qx 'SAVE.DAT' && ! ls "$saves" | grep -qx 'save.dat' \
  || fail "save.dat was not renamed to SAVE.DAT: $(ls "$saves" | tr '\n' ' ')"
# The overlay keeps the install tree's spelling.
[ "$(ls "$data/install" 2>/dev/null | sort | tr '\n' ' ')" = "Data.pak Maps " ] \
  || fail "the overlay's names are not the install tree's: $(ls "$data/install" | tr '\n' ' ')"
[ "$(ls "$data/install/Maps" 2>/dev/null | sort | tr '\n' ' ')" = "m1.map m2.map " ] \
  || fail "the overlay's Maps holds: $(ls "$data/install/Maps" 2>/dev/null | tr '\n' ' ')"

# Disks that hold any bytes in a name and tell case apart.
bytes=''
case "$disk" in here|ext2) bytes=1 ;; esac
# A game folder whose name has an accented letter, named in another case.
if [ -n "$bytes" ]; then
  "$launcher" --module "$module" --exe "$game/w32names.exe" --game "$game" --guest-dir $'C:\\Spiele\\K\xe4rte' \
    -- gamedir >"$work/out" 2>"$work/err"
  echo "exit=$?" >>"$work/out"
  want=$'game folder in another case:\n  Th\\xF6r.map\n  m1.map\n  m2.map\nData.pak: "W"\nexit=0'
  [ "$(cat "$work/out")" = "$want" ] || { fail "the game folder in another case:"; diff <(echo "$want") "$work/out"; cat "$work/err"; }
fi

# A save made before names were converted: its 1252 bytes on the host.
if [ -n "$bytes" ]; then
  printf 'old\n' >"$saves/"$'alt_\xe4.sav'
  run -- legacy
  want=$'old save: "old\n"\nrewrite old save=1 0\nold save after: "NEW\n"\nexit=0'
  [ "$(cat "$work/out")" = "$want" ] || { fail "the old save:"; diff <(echo "$want") "$work/out"; cat "$work/err"; }
  [ "$(ls "$saves" | grep -c '^alt_')" = 1 ] || fail "the old save got a second name: $(ls "$saves" | od -c | head)"
fi
[ $status = 0 ] && echo "names on $disk: as Windows has them"
exit $status

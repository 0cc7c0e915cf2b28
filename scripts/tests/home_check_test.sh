#!/usr/bin/env bash
# scripts/home_check.sh on a made-up home: what a test leaves in the
# project's folders there is named; other programs' folders are not its
# business.
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
fail=0

# case: what happens between the two looks | whether the check fails | what it names
cases=(
  'true|0|'
  'echo x >"$home/Library/Application Support/rtcore/crashes/crash-2.txt"|1|rtcore/crashes/crash-2.txt'
  'mkdir -p "$home/Library/Application Support/rethrow/crashes"|1|rethrow/crashes'
  'echo longer >"$home/.local/share/game1/registry.txt"|1|game1/registry.txt'
  'mkdir -p "$home/.local/share/newgame/drive_c"|1|newgame/drive_c'
  'rm "$home/.local/share/Orindel/logs/setup-1.log"|1|removed from the real home:'
  'mkdir -p "$work/xdg/game2/hangs"|1|xdg/game2/hangs'
  'echo y >"$home/.local/share/other-app/notes.txt"; mkdir "$home/.local/share/another-app"|0|'
)
for c in "${cases[@]}"; do
  IFS='|' read -r change want names <<<"$c"
  rm -rf "$home" "$work/xdg"
  mkdir -p "$home/Library/Application Support/rtcore/crashes" "$home/.local/share/game1/drive_c" \
    "$home/.local/share/other-app" "$home/.local/share/Orindel/logs" "$work/xdg"
  echo 1 >"$home/Library/Application Support/rtcore/crashes/crash-1.txt"
  echo 1 >"$home/.local/share/game1/registry.txt"
  echo 1 >"$home/.local/share/other-app/notes.txt"
  echo 1 >"$home/.local/share/Orindel/logs/setup-1.log"
  export XDG_DATA_HOME=$work/xdg
  bash "$check" snapshot "$work/before" "$home"
  eval "$change"
  out=$(bash "$check" compare "$work/before" "$home")
  rc=$?
  if [ "$rc" != "$want" ] || { [ -n "$names" ] && [[ $out != *"$names"* ]]; }; then
    echo "FAIL: after '$change': exit $rc (want $want), said:"
    echo "$out"
    fail=1
  fi
done

# A fresh account has few or none of the folders looked at; both looks must
# still succeed (the test command stops at the first failing step).
# case: folders made before the first look | what happens between the looks | want
fresh=(
  '|true|0'
  '.local/share|true|0'
  'Library|true|0'
  '.local/share/Orindel|true|0'
  '|mkdir -p "$home/Library/Application Support/game3/crashes"|1'
  '.local/share|mkdir -p "$home/.local/share/Orindel/logs"|1'
)
unset XDG_DATA_HOME
for c in "${fresh[@]}"; do
  IFS='|' read -r made change want <<<"$c"
  rm -rf "$home" && mkdir -p "$home"
  [ -z "$made" ] || mkdir -p "$home/$made"
  if ! out=$(bash "$check" snapshot "$work/before" "$home" 2>&1); then
    echo "FAIL: snapshot of a home holding only '${made:-nothing}' failed: $out"
    fail=1
    continue
  fi
  eval "$change"
  out=$(bash "$check" compare "$work/before" "$home" 2>&1)
  rc=$?
  if [ "$rc" != "$want" ]; then
    echo "FAIL: home holding '${made:-nothing}', after '$change': exit $rc (want $want), said: $out"
    fail=1
  fi
done
# As the test command calls it: no homes named, HOME an empty folder.
rm -rf "$home" && mkdir -p "$home"
if ! out=$(HOME=$home bash "$check" snapshot "$work/before" 2>&1); then
  echo "FAIL: snapshot with HOME an empty folder failed: $out"
  fail=1
fi
exit $fail

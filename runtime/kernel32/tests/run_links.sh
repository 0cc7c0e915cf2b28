#!/usr/bin/env bash
# Links inside the data folder into folders another user can change: the
# user links registry.txt and drive_c\saves into a folder "pub"; whoever
# can change pub can point them at the user's own files. A registry file
# reached through such a folder is refused at start (the launcher's one
# line, exit status 2) and a game file's write answers ERROR_ACCESS_DENIED
# (5); nothing is written there. A link into a folder of the user's own is
# followed as before.
# "own": pub is the user's own, mode 0777; runs on every account.
# "others": pub and a link in a sticky folder belong to another user,
# played by uid 65534 (nobody), which only root can make; skipped (77)
# otherwise, saying why.
# CopyFileA and MoveFileA onto a file through such a link are refused the
# same way (the guest w32steps, STEPS_MODULE and STEPS_EXE, on the same
# data folder).
# usage: run_links.sh own|others launcher module exe
set -uo pipefail
which=$1 launcher=$2 module=$3 exe=$4
[ -n "${STEPS_MODULE:-}" ] && [ -n "${STEPS_EXE:-}" ] || { echo "FAIL: STEPS_MODULE and STEPS_EXE not set"; exit 1; }
work=$(mktemp -d) io=$(mktemp -d)
trap 'rm -rf "$work" "$io"' EXIT
chmod 0700 "$work"
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
me=$(id -u)
if [ "$which" = others ] && [ "$me" != 0 ]; then
  echo "skipped: folders and links of another user: making them needs root"
  exit 77
fi
export XDG_DATA_HOME=$work/xdg
data=$XDG_DATA_HOME/w32names
mkdir -p "$data/drive_c" "$work/mine"
chmod -R 0700 "$XDG_DATA_HOME"
echo precious >"$work/mine/notes.txt"
sum() { (cd "$work" && find . -path ./xdg -prune -o -printf '%p %m %u %s %T@\n' | sort); }

run() {
  "$launcher" --module "$module" --exe "$exe" "$@" >"$io/out" 2>"$io/err"
  echo "exit=$?" >>"$io/out"
}

# The registry file through pub, which now leads to the user's notes.
# Wants the launcher's line naming the folder at fault.
registry_refused() { # pub, the line's reason
  local pub=$1 why=$2 before
  rm -f "$data/registry.txt"
  ln -s "$pub/reg.txt" "$data/registry.txt"
  before=$(sum)
  run
  [ "$(cat "$io/out")" = "exit=2" ] || fail "registry through $pub: ran: $(cat "$io/out" "$io/err")"
  local want="talvo_launch: $why"
  [ "$(cat "$io/err")" = "$want" ] || fail "registry through $pub: said '$(cat "$io/err")', not '$want'"
  [ "$before" = "$(sum)" ] || fail "registry through $pub: written: $(diff <(echo "$before") <(sum))"
  rm -f "$data/registry.txt"
}

# A save through the link drive_c\saves: wants answer (the guest's row).
save() { # answer
  local before
  before=$(sum)
  run -- save x.sav
  [ "$(cat "$io/out")" = "$(printf 'save=%s\nexit=0' "$1")" ] || fail "save: $(cat "$io/out" "$io/err")"
  [ "$1" = "1 0" ] || [ "$before" = "$(sum)" ] || fail "save: written: $(diff <(echo "$before") <(sum))"
  # A file of the drive copied and moved there.
  printf 'mine' >"$data/drive_c/mine.sav"
  before=$(sum)
  "$launcher" --module "$STEPS_MODULE" --exe "$STEPS_EXE" --name w32names -- \
    copy 'C:\mine.sav' 'C:\saves\c.sav' move 'C:\mine.sav' 'C:\saves\m.sav' >"$io/steps" 2>"$io/steps.err"
  echo "exit=$?" >>"$io/steps"
  [ "$(cat "$io/steps")" = "$(printf 'copy=%s\nmove=%s\nexit=0' "$1" "$1")" ] ||
    fail "copy and move: $(cat "$io/steps" "$io/steps.err")"
  [ "$1" = "1 0" ] || [ "$before" = "$(sum)" ] || fail "copy and move: written: $(diff <(echo "$before") <(sum))"
  rm -f "$data/drive_c/mine.sav"
}

open_line() { echo "is writable by others (owner user $1, mode $2): use a folder of your own (chmod go-w it or choose another)"; }
theirs_line() { echo "is owned by user $1 (mode $2), not by you: use a folder of your own (chown it or choose another)"; }

if [ "$which" = own ]; then
  pub=$work/pub
  mkdir -m 0777 "$pub"
  ln -s "$work/mine/notes.txt" "$pub/reg.txt"
  registry_refused "$pub" \
    "the folder $pub on the way to the registry file $data/registry.txt $(open_line "$me" 0777)"
  ln -s "$work/mine" "$pub/saves"
  ln -s "$pub/saves" "$data/drive_c/saves"
  save "0 5"
  grep -q "not writing there: the folder $pub on the way to the game's file $data/drive_c/saves/x.sav $(open_line "$me" 0777)" \
    "$io/err" || fail "save: no warning naming $pub: $(cat "$io/err")"
  # The user's own private folder through the same kind of link: written.
  rm "$data/drive_c/saves"
  ln -s "$work/mine" "$data/drive_c/saves"
  save "1 0"
  [ "$(cat "$work/mine/x.sav")" = game ] || fail "the save through a link of the user's own was not written"
else
  # Another user's folder (not open to others, but theirs to change).
  pub=$work/pub
  mkdir -m 0755 "$pub"
  ln -s "$work/mine/notes.txt" "$pub/reg.txt"
  chown -R -h 65534 "$pub"
  registry_refused "$pub" \
    "the folder $pub on the way to the registry file $data/registry.txt $(theirs_line 65534 0755)"
  # Another user's link in a sticky folder of root's (as /tmp): the folder
  # is fine, the link is theirs to point anywhere.
  mkdir -m 1777 "$work/shared"
  ln -s "$work/mine" "$work/shared/saves"
  chown -h 65534 "$work/shared/saves"
  ln -s "$work/shared/saves" "$data/drive_c/saves"
  save "0 5"
  grep -q "not writing there: the link $work/shared/saves on the way to the game's file $data/drive_c/saves/x.sav $(theirs_line 65534 0777)" \
    "$io/err" || fail "save: no warning naming the link: $(cat "$io/err")"
fi
[ "$(cat "$work/mine/notes.txt")" = precious ] || fail "the user's notes changed"
[ $status = 0 ] && echo "links into folders others can change ($which): refused"
exit $status

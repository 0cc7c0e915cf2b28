#!/usr/bin/env bash
# A data folder that another local user can change (made first by them in a
# shared folder, or under a folder anyone may write) is refused before
# anything is loaded, run or written; a folder of the user's own, even in a
# sticky shared folder such as /tmp, is used and made private. The other
# user is played by uid 65534 (nobody), so the test runs as root.
# usage: data_folder_owner_test.sh launcher module exe
set -uo pipefail
launcher=$1 module=$2 exe=$3
if [ "$(id -u)" != 0 ]; then
  echo "must run as root: it makes folders owned by another user"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# Mine: a folder of the user's own that others must not be able to reach.
mkdir -m 0700 "$work/mine"
echo precious >"$work/mine/settings.ini"
# Open: anyone may write it, not sticky.
mkdir -m 0777 "$work/open"
# Foreign: the game's folder made first by another user.
mkdir -p "$work/foreign/startup_mark" && chmod 0777 "$work/foreign/startup_mark"
ln -s "$work/mine" "$work/foreign/startup_mark/drive_c"
chown -R -h 65534 "$work/foreign/startup_mark"
# A folder of the user's own under one anyone may write.
mkdir -m 0777 "$work/up" && mkdir -m 0700 "$work/up/data"
# Another user's link in the user's place of the game's folder.
mkdir -m 0755 "$work/linked"
ln -s "$work/mine" "$work/linked/startup_mark" && chown -h 65534 "$work/linked/startup_mark"

# XDG_DATA_HOME, then the one line said.
own="use a folder of your own"
open="is writable by others (owner user 0, mode 0777): $own (chmod go-w it or choose another)"
theirs="is owned by user 65534 (mode 0777), not by you: $own (chown it or choose another)"
cases=(
  "$work/open|the folder $work/open on the way to the data folder $work/open/startup_mark $open"
  "$work/foreign|the data folder $work/foreign/startup_mark $theirs"
  "$work/up/data|the folder $work/up on the way to the data folder $work/up/data/startup_mark $open"
  "$work/linked|the data folder $work/linked/startup_mark $theirs"
)
for c in "${cases[@]}"; do
  IFS='|' read -r xdg want <<<"$c"
  before=$(cd "$work" && find mine open foreign up linked -printf '%p %m %u %s %T@\n' | sort)
  XDG_DATA_HOME=$xdg LD_DEBUG=files "$launcher" --module "$module" --exe "$exe" >"$work/out" 2>"$work/err"
  rc=$?
  grep -v '^ *[0-9]*:' "$work/err" >"$work/said"
  after=$(cd "$work" && find mine open foreign up linked -printf '%p %m %u %s %T@\n' | sort)
  [ $rc -eq 2 ] || fail "$xdg: exit status $rc, not 2"
  [ ! -s "$work/out" ] || fail "$xdg: the program ran: $(cat "$work/out")"
  grep -q "file=[^ ]*$(basename "$module") .*generating link map" "$work/err" && fail "$xdg: the module was loaded"
  [ "$(cat "$work/said")" = "talvo_launch: $want" ] || fail "$xdg: said '$(cat "$work/said")', not 'talvo_launch: $want'"
  [ "$before" = "$after" ] || fail "$xdg: something was written: $(diff <(echo "$before") <(echo "$after"))"
  echo "$xdg: $(cat "$work/said")"
done
[ "$(cat "$work/mine/settings.ini")" = precious ] || fail "the user's own file changed"

# A sticky folder anyone may write (as /tmp): the user's own folder in it
# is used, and made for the user alone.
mkdir -m 1777 "$work/sticky"
XDG_DATA_HOME=$work/sticky "$launcher" --module "$module" --exe "$exe" >"$work/out" 2>"$work/err"
rc=$?
[ $rc -eq 0 ] && [ "$(cat "$work/out")" = e ] || fail "sticky: exit $rc, output '$(cat "$work/out")': $(cat "$work/err")"
[ "$(stat -c %a "$work/sticky/startup_mark")" = 700 ] || fail "sticky: the data folder was made with mode $(stat -c %a "$work/sticky/startup_mark")"
exit $status

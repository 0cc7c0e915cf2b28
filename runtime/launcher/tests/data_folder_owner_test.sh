#!/usr/bin/env bash
# A data folder that another local user can change (made first by them in a
# shared folder, or under a folder anyone or the user's group may write,
# also at the end of a link) is refused before anything is loaded, run or
# written; a folder of the user's own, even in a sticky shared folder such
# as /tmp, is used and made private.
# "own": folders of the user's own, open to others; runs on every account.
# "others": folders of another user, played by uid 65534 (nobody), which
# root makes. An ordinary user sees root's sticky /tmp as another user's
# from a user namespace of their own, where the host allows one; the cases
# that cannot run are named on lines "skipped: ...".
# usage: data_folder_owner_test.sh own|others launcher module exe
set -uo pipefail
which=$1 launcher=$2 module=$3 exe=$4
work=$(mktemp -d) io=$(mktemp -d)
# disk_image.sh looks for the mount in the mount table itself, never waiting
# on a FUSE daemon that hangs (mountpoint would), and leaves what is not mounted.
trap 'bash "$disks/disk_image.sh" umount "$work/exfat" 2>/dev/null; rm -rf "$work" "$io"' EXIT
disks=$(cd "$(dirname "$0")/../../../tests/disks" && pwd)
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
me=$(id -u)
own="use a folder of your own"
open() { # owner, mode
  echo "is writable by others (owner user $1, mode $2): $own (chmod go-w it or choose another)"
}
theirs() { # owner, mode
  echo "is owned by user $1 (mode $2), not by you: $own (chown it or choose another)"
}

# Mine: a folder of the user's own that others must not be able to reach.
mkdir -m 0700 "$work/mine"
echo precious >"$work/mine/settings.ini"

# Each case: XDG_DATA_HOME, then the one line said, then what runs the
# launcher (nothing: as it is).
refused() {
  local xdg=$1 want=$2 rc before after
  shift 2
  before=$(cd "$work" && find . -printf '%p %m %u %s %T@\n' | sort)
  XDG_DATA_HOME=$xdg LD_DEBUG=files "$@" "$launcher" --module "$module" --exe "$exe" >"$io/out" 2>"$io/err"
  rc=$?
  grep -v '^ *[0-9]*:' "$io/err" >"$io/said"
  after=$(cd "$work" && find . -printf '%p %m %u %s %T@\n' | sort)
  [ $rc -eq 2 ] || fail "$xdg: exit status $rc, not 2"
  [ ! -s "$io/out" ] || fail "$xdg: the program ran: $(cat "$io/out")"
  grep -q "file=[^ ]*$(basename "$module") .*generating link map" "$io/err" && fail "$xdg: the module was loaded"
  [ "$(cat "$io/said")" = "talvo_launch: $want" ] || fail "$xdg: said '$(cat "$io/said")', not 'talvo_launch: $want'"
  [ "$before" = "$after" ] || fail "$xdg: something was written: $(diff <(echo "$before") <(echo "$after"))"
  echo "$xdg: $(cat "$io/said")"
}

if [ "$which" = own ]; then
  # Open: anyone may write it, not sticky.
  mkdir -m 0777 "$work/open"
  refused "$work/open" "the folder $work/open on the way to the data folder $work/open/startup_mark $(open "$me" 0777)"
  # The user's group may write it.
  mkdir -m 0775 "$work/group"
  refused "$work/group" "the folder $work/group on the way to the data folder $work/group/startup_mark $(open "$me" 0775)"
  # A folder of the user's own under one anyone may write.
  mkdir -m 0777 "$work/up" && mkdir -m 0700 "$work/up/data"
  refused "$work/up/data" "the folder $work/up on the way to the data folder $work/up/data/startup_mark $(open "$me" 0777)"
  # The user's own link to a folder anyone may write: what is used is where
  # the link leads.
  mkdir -m 0777 "$work/wide"
  ln -s "$work/wide" "$work/link"
  refused "$work/link" "the folder $work/wide on the way to the data folder $work/link/startup_mark $(open "$me" 0777)"
  [ "$(cat "$work/mine/settings.ini")" = precious ] || fail "the user's own file changed"

  # An exFAT disk mounted without a umask: every folder mode 0777, which
  # chmod cannot change there; the advice says what works instead.
  bash "$disks/disk_image.sh" make exfat "$io/exfat.img" &&
    DISK_IMAGE_UMASK=0 bash "$disks/disk_image.sh" mount exfat "$io/exfat.img" "$work/exfat" >"$io/mount"
  case $? in
    0)
      mkdir "$work/exfat/games"
      refused "$work/exfat/games" "the folder $work/exfat/games on the way to the data folder \
$work/exfat/games/startup_mark is writable by others (owner user $me, mode 0777) on a disk that gives every file \
its mode when it is mounted: $own (mount the disk with your umask, such as umask=077, or choose a folder on \
another disk)"
      bash "$disks/disk_image.sh" umount "$work/exfat" ;;
    77) cat "$io/mount" ;;
    *) fail "the exFAT image could not be made or mounted: $(cat "$io/mount")" ;;
  esac

  # A sticky folder anyone may write (as /tmp): the user's own folder in it
  # is used, and made for the user alone.
  mkdir -m 1777 "$work/sticky"
  XDG_DATA_HOME=$work/sticky "$launcher" --module "$module" --exe "$exe" >"$io/out" 2>"$io/err"
  rc=$?
  [ $rc -eq 0 ] && [ "$(cat "$io/out")" = e ] || fail "sticky: exit $rc, output '$(cat "$io/out")': $(cat "$io/err")"
  [ "$(stat -c %a "$work/sticky/startup_mark")" = 700 ] ||
    fail "sticky: the data folder was made with mode $(stat -c %a "$work/sticky/startup_mark")"
  exit $status
fi

if [ "$me" != 0 ]; then
  # Seen from a user namespace mapping only this user, root's files are of
  # another user (the kernel's overflow uid). Only folders root already has
  # can play that user: a sticky one anyone may write, as /tmp.
  ns=(unshare --user --map-root-user)
  if [ "$(stat -c %u%a /tmp)" != 01777 ]; then
    echo "skipped: another user's sticky folder: /tmp is not root's with mode 1777 here"
  elif ! "${ns[@]}" true 2>/dev/null; then
    echo "skipped: another user's sticky folder: needs root or a user namespace, which this host refuses an ordinary user"
  else
    nobody=$("${ns[@]}" stat -c %u /tmp)
    refused /tmp "the folder /tmp on the way to the data folder /tmp/startup_mark $(theirs "$nobody" 1777)" "${ns[@]}"
  fi
  echo "skipped: another user's data folder, another user's link to the user's own: making files of another user needs root"
  exit $status
fi
# Foreign: the game's folder made first by another user.
mkdir -p "$work/foreign/startup_mark" && chmod 0777 "$work/foreign/startup_mark"
ln -s "$work/mine" "$work/foreign/startup_mark/drive_c"
chown -R -h 65534 "$work/foreign/startup_mark"
refused "$work/foreign" "the data folder $work/foreign/startup_mark $(theirs 65534 0777)"
# Another user's link in the user's place of the game's folder.
mkdir -m 0755 "$work/linked"
ln -s "$work/mine" "$work/linked/startup_mark" && chown -h 65534 "$work/linked/startup_mark"
refused "$work/linked" "the data folder $work/linked/startup_mark $(theirs 65534 0777)"
# Another user's sticky folder: what is in it is theirs to replace.
mkdir -m 1777 "$work/their_sticky" && chown 65534 "$work/their_sticky"
refused "$work/their_sticky" \
  "the folder $work/their_sticky on the way to the data folder $work/their_sticky/startup_mark $(theirs 65534 1777)"
[ "$(cat "$work/mine/settings.ini")" = precious ] || fail "the user's own file changed"
exit $status

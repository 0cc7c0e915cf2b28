#!/usr/bin/env bash
# The tests run under a scratch home (talvo_scratch_home in cmake/Talvo.cmake);
# this says whether anything of the project's under the real home of whoever
# runs them was made, changed or removed meanwhile:
#   home_check.sh snapshot <file> [home...]   lists those folders, each
#                                             entry with its kind, size, time
#   home_check.sh compare <file> [home...]    exits 1 naming what differs
# The homes are HOME and the password database's when none is given.
# The project's folders are the home's Library (on Linux only this project's
# data lives there), and the data folders under .local/share and
# XDG_DATA_HOME: Orindel's, and any holding what the runtime keeps in a
# game's data folder.
set -euo pipefail
export LC_ALL=C

homes() {
  local pw
  if [ $# -gt 0 ]; then
    printf '%s\n' "$@"
    return
  fi
  [ -n "${HOME:-}" ] && echo "$HOME"
  pw=$(getent passwd "$(id -u)" | cut -d: -f6) || true
  if [ -n "$pw" ] && [ "$pw" != "${HOME:-}" ]; then echo "$pw"; fi
}

project_folders() {
  local h base d marker
  while read -r h; do
    echo "$h/Library"
    for base in "$h/.local/share" ${XDG_DATA_HOME:+"$XDG_DATA_HOME"}; do
      for d in "$base"/*/; do
        d=${d%/}
        [ -d "$d" ] || continue
        if [ "${d##*/}" = Orindel ]; then
          echo "$d"
          continue
        fi
        for marker in drive_c install registry.txt crashes hangs named-objects; do
          if [ -e "$d/$marker" ]; then
            echo "$d"
            break
          fi
        done
      done
    done
  done < <(homes "$@")
}

snapshot() {
  local f
  # A fresh account has none of these folders: a missing one lists nothing
  # (an `[ -e ] && find` as the loop's last command would end it with 1).
  project_folders "$@" | sort -u | while read -r f; do
    if [ -e "$f" ]; then find "$f" -printf '%y %s %T@ %p\n' 2>/dev/null || true; fi
  done | sort
}

case ${1:-} in
snapshot)
  file=$2
  shift 2
  snapshot "$@" >"$file"
  ;;
compare)
  now=$(mktemp)
  trap 'rm -f "$now"' EXIT
  file=$2
  shift 2
  snapshot "$@" >"$now"
  made=$(comm -13 "$file" "$now" | cut -d' ' -f4-)
  gone=$(comm -23 "$file" "$now" | cut -d' ' -f4- | grep -vxF -f <(cut -d' ' -f4- "$now") || true)
  if [ -z "$made$gone" ]; then exit 0; fi
  if [ -n "$made" ]; then
    echo "made or changed under the real home:"
    echo "$made" | head -n 20 | sed 's/^/  /'
  fi
  if [ -n "$gone" ]; then
    echo "removed from the real home:"
    echo "$gone" | head -n 20 | sed 's/^/  /'
  fi
  exit 1
  ;;
*)
  echo "usage: home_check.sh snapshot|compare <file> [home...]" >&2
  exit 2
  ;;
esac

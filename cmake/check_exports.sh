#!/usr/bin/env bash
# check_exports.sh NM LIBRARY {+NAME | -NAME}...
# A shared library's dynamic symbol table against a sample of names
# (demangled, exactly as nm -C prints them): +NAME must be exported, -NAME must
# be defined in the library but not exported. A -NAME missing altogether is a
# failure too, so a renamed function cannot turn the check into a no-op.
set -euo pipefail
nm=$1 lib=$2
shift 2
exported=$("$nm" -D -C --defined-only "$lib" | cut -d' ' -f3-)
defined=$("$nm" -C --defined-only "$lib" | cut -d' ' -f3-)
bad=0
for arg in "$@"; do
  name=${arg:1}
  case $arg in
    +*)
      if ! grep -qxF -- "$name" <<<"$exported"; then
        echo "not exported: $name"; bad=1
      fi ;;
    -*)
      if ! grep -qxF -- "$name" <<<"$defined"; then
        echo "not in the library at all (update the sample): $name"; bad=1
      elif grep -qxF -- "$name" <<<"$exported"; then
        echo "exported, but internal to the library: $name"; bad=1
      fi ;;
    *) echo "usage: +NAME or -NAME, not $arg"; exit 2 ;;
  esac
done
n=$(wc -l <<<"$exported")
echo "$(basename "$lib"): $n exported symbols"
exit $bad

#!/usr/bin/env bash
# scripts/install_deps.sh run by a user who is not root and has no sudo, with
# a package missing: it must say what to run as root instead, not fail with
# "sudo: command not found". As root the script runs as the user nobody.
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir -p "$work/scripts/apt" "$work/bin"
cp "$src/scripts/install_deps.sh" "$work/scripts/"
echo talvo-no-such-package-for-this-test >"$work/scripts/apt/missing.txt"
# A PATH without sudo, whatever this machine has.
ln -sf -t "$work/bin" /usr/local/bin/* /bin/* /usr/bin/* 2>/dev/null
rm -f "$work/bin/sudo"
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fail=0
for flag in "" --arm64; do
  out=$(cd "$work" && env PATH="$work/bin" "${as_user[@]}" bash "$work/scripts/install_deps.sh" $flag 2>&1)
  rc=$?
  want="as root"
  if [ "$rc" = 0 ] || [[ $out != *"needs root"* ]] || [[ $out != *"install_deps.sh${flag:+ $flag}' $want"* ]] ||
    [[ $out == *"command not found"* ]]; then
    echo "FAIL: install_deps.sh $flag without root or sudo exited $rc and said:"
    echo "$out" | sed 's/^/  /'
    fail=1
  fi
done
exit $fail

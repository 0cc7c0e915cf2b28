#!/usr/bin/env bash
# The check that runs the privileged tests once more as an ordinary user
# (privileged_as_user_test.py), on a small ctest project of its own: of the
# tests labelled privileged, one needs root, one skips for a user and one
# passes only for a user; a test without the label fails everywhere. The
# check must fail naming the first alone. On a build where no test has the
# label it must fail too, not pass having checked nothing.
# usage: privileged_check_test.sh source-folder python
set -uo pipefail
src=$1 python=$2
if [ "$(id -u)" != 0 ]; then
  echo "skipped: the check becomes another user, which needs root"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Outside the build: the ordinary user must reach the small build.
chmod 755 "$work"
mkdir -p "$work/p" "$work/none"
cat >"$work/p/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(p NONE)
enable_testing()
add_test(NAME NeedsRoot COMMAND bash -c "[ $(id -u) = 0 ] || { echo 'cannot chown as a user'; exit 1; }")
add_test(NAME SkipsForAUser COMMAND bash -c "[ $(id -u) = 0 ] || { echo 'skipped: no namespace'; exit 77; }")
set_tests_properties(SkipsForAUser PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME PassesOnlyForAUser COMMAND bash -c "[ $(id -u) != 0 ]")
set_tests_properties(NeedsRoot SkipsForAUser PassesOnlyForAUser PROPERTIES LABELS privileged)
add_test(NAME NotMarked COMMAND false)
CMAKE
printf 'cmake_minimum_required(VERSION 3.20)\nproject(n NONE)\nenable_testing()\nadd_test(NAME NotMarked COMMAND true)\n' \
  >"$work/none/CMakeLists.txt"
for p in p none; do
  cmake -S "$work/$p" -B "$work/$p/b" >/dev/null || exit 1
done
fail=0
out=$("$python" "$src/scripts/tests/privileged_as_user_test.py" "$work/p/b" 2>&1)
rc=$?
failed=$(grep '^FAIL ' <<<"$out")
if [ "$rc" = 0 ] || [ "$failed" != "FAIL NeedsRoot: status 1 as an ordinary user" ] ||
  [[ $out != *"skipped as an ordinary user: SkipsForAUser"* ]] ||
  [[ $out != *"passed as an ordinary user: PassesOnlyForAUser"* ]] || [[ $out == *NotMarked* ]]; then
  echo "FAIL: on the small project the check exited $rc and said:"
  echo "$out" | sed 's/^/  /'
  fail=1
fi
out=$("$python" "$src/scripts/tests/privileged_as_user_test.py" "$work/none/b" 2>&1)
rc=$?
if [ "$rc" = 0 ] || [[ $out != *"FAIL no test of this build is labelled privileged"* ]]; then
  echo "FAIL: on a build without the label the check exited $rc and said:"
  echo "$out" | sed 's/^/  /'
  fail=1
fi
exit $fail

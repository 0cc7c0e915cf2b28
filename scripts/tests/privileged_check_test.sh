#!/usr/bin/env bash
# The check that runs the privileged tests once more as an ordinary user
# (privileged_as_user_test.py), on a small ctest project of its own: of the
# tests labelled privileged, some pass or skip only as the check must run
# them (as nobody without root's groups, in a login's environment, with
# their own ENVIRONMENT, skipped by their SKIP_REGULAR_EXPRESSION) and some
# must fail there (one needs root, one finds a tool only on root's PATH, one
# reads root's variable, one runs out of time, its children too); a test
# without the label fails everywhere. The check must fail naming those
# alone, within a bound. On a build where no test has the label it must
# fail too, not pass having checked nothing, on every account; on a build
# others cannot read it is skipped, and an ordinary account skips the rest.
# Run by ctest as a test, it keeps ctest's log of that run.
# usage: privileged_check_test.sh source-folder python
set -uo pipefail
src=$1 python=$2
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
add_test(NAME PassesWithoutRootsGroups COMMAND bash -c "[ \"$(id -G)\" = \"$(id -g)\" ] || { id; exit 1; }")
add_test(NAME SkipsByItsWords COMMAND bash -c "echo 'skipped: no disk here'; exit 1")
set_tests_properties(SkipsByItsWords PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: ")
add_test(NAME FindsAToolOnlyOnRootsPath COMMAND bash -c "talvo-roots-tool")
add_test(NAME ReadsRootsVariable COMMAND bash -c "[ -n \"$ROOTS_OWN_SETTING\" ]")
# What a login and ctest give it: nobody's PATH, a home it may write, its
# own variable.
add_test(NAME GetsALoginsEnvironment COMMAND bash -c
  "[ \"$PATH\" = /usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games ] && [ \"$OWN\" = 1 ] && touch \"$HOME/x\" || { env; exit 1; }")
set_tests_properties(GetsALoginsEnvironment PROPERTIES ENVIRONMENT OWN=1)
# Its children keep its output open: the check must not wait for them.
add_test(NAME RunsOutOfTime COMMAND bash -c "echo 'skipped: not yet'; sleep 120; exit 77")
set_tests_properties(RunsOutOfTime PROPERTIES TIMEOUT 3 SKIP_RETURN_CODE 77)
set_tests_properties(NeedsRoot SkipsForAUser PassesOnlyForAUser PassesWithoutRootsGroups SkipsByItsWords
  FindsAToolOnlyOnRootsPath ReadsRootsVariable GetsALoginsEnvironment RunsOutOfTime PROPERTIES LABELS privileged)
add_test(NAME NotMarked COMMAND false)
CMAKE
printf 'cmake_minimum_required(VERSION 3.20)\nproject(n NONE)\nenable_testing()\nadd_test(NAME NotMarked COMMAND true)\n' \
  >"$work/none/CMakeLists.txt"
for p in p none; do
  cmake -S "$work/$p" -B "$work/$p/b" >/dev/null || exit 1
done
fail=0
# A build without the label fails the check on every account.
out=$("$python" "$src/scripts/tests/privileged_as_user_test.py" "$work/none/b" 2>&1)
rc=$?
if [ "$rc" = 0 ] || [ "$rc" = 77 ] || [[ $out != *"FAIL no test of this build is labelled privileged"* ]]; then
  echo "FAIL: on a build without the label the check exited $rc and said:"
  echo "$out" | sed 's/^/  /'
  fail=1
fi
# The rest becomes nobody, which needs root: a user namespace of an
# ordinary account's own maps that account alone (no subordinate ids
# without a setuid helper), so there the check must skip, saying so.
if [ "$(id -u)" != 0 ]; then
  out=$("$python" "$src/scripts/tests/privileged_as_user_test.py" "$work/p/b" 2>&1)
  rc=$?
  if [ "$rc" != 77 ] || [[ $out != "skipped: it becomes an ordinary user, which needs root"* ]]; then
    echo "FAIL: as an ordinary account the check exited $rc and said:"
    echo "$out" | sed 's/^/  /'
    exit 1
  fi
  [ "$fail" = 0 ] || exit 1
  echo "skipped: the cases that run tests as another user need root (a user namespace of this account's own maps it alone)"
  exit 77
fi
# Root's own tool, variable and groups (root's process may have none; here
# it has two), which the tests must not see.
mkdir -p "$work/roots-bin"
printf '#!/bin/sh\nexit 0\n' >"$work/roots-bin/talvo-roots-tool"
chmod 755 "$work/roots-bin" "$work/roots-bin/talvo-roots-tool"
began=$SECONDS
out=$(PATH=$work/roots-bin:$PATH ROOTS_OWN_SETTING=1 setpriv --groups 0,6 -- "$python" "$src/scripts/tests/privileged_as_user_test.py" "$work/p/b" 2>&1)
rc=$?
took=$((SECONDS - began))
failed=$(grep '^FAIL ' <<<"$out" | sort)
want="FAIL FindsAToolOnlyOnRootsPath: status 127 as an ordinary user
FAIL NeedsRoot: status 1 as an ordinary user
FAIL ReadsRootsVariable: status 1 as an ordinary user
FAIL RunsOutOfTime: status timed out as an ordinary user"
said_right=1
for line in "skipped as an ordinary user: SkipsForAUser" "skipped as an ordinary user: SkipsByItsWords" \
    "passed as an ordinary user: PassesOnlyForAUser" "passed as an ordinary user: PassesWithoutRootsGroups" \
    "passed as an ordinary user: GetsALoginsEnvironment"; do
  grep -qxF "$line" <<<"$out" || said_right=''
done
if [ "$rc" = 0 ] || [ "$failed" != "$want" ] || [ -z "$said_right" ] || [[ $out == *NotMarked* ]] ||
  [ $took -gt 60 ]; then
  echo "FAIL: on the small project the check exited $rc after $took s and said:"
  echo "$out" | sed 's/^/  /'
  fail=1
fi
# A build others cannot read: skipped, saying so.
cp -r "$work/p" "$work/closed"
rm -rf "$work/closed/b"
cmake -S "$work/closed" -B "$work/closed/b" >/dev/null || exit 1
chmod 700 "$work/closed/b"
out=$("$python" "$src/scripts/tests/privileged_as_user_test.py" "$work/closed/b" 2>&1)
rc=$?
if [ "$rc" != 77 ] || [ "$out" != "skipped: the build folder $work/closed/b cannot be read by an ordinary user" ]; then
  echo "FAIL: on a build others cannot read the check exited $rc and said:"
  echo "$out" | sed 's/^/  /'
  fail=1
fi
# Run by ctest as a test of the build it checks, it leaves ctest's log of
# that run whole: the test command reads there why tests were skipped.
mkdir -p "$work/q"
cat >"$work/q/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(q NONE)
enable_testing()
add_test(NAME SkipsHere COMMAND bash -c "echo 'skipped: no namespace here'; exit 77")
set_tests_properties(SkipsHere PROPERTIES SKIP_RETURN_CODE 77 LABELS privileged)
add_test(NAME Checks COMMAND "$python" "$src/scripts/tests/privileged_as_user_test.py" \${CMAKE_BINARY_DIR})
set_tests_properties(Checks PROPERTIES DEPENDS SkipsHere)
CMAKE
cmake -S "$work/q" -B "$work/q/b" >/dev/null || exit 1
(cd "$work/q/b" && ctest >"$work/q/out.txt" 2>&1)
said=$(bash "$src/scripts/skipped_tests.sh" q "$work/q/b" "$work/q/out.txt")
if [ "$said" != "q: SkipsHere (no namespace here)" ]; then
  echo "FAIL: after the check ran as a test, the skipped tests of the run read as:"
  echo "$said" | sed 's/^/  /'
  sed 's/^/  /' "$work/q/out.txt"
  fail=1
fi
exit $fail

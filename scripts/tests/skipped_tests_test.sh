#!/usr/bin/env bash
# The test command's closing line of skipped tests (scripts/skipped_tests.sh)
# on a real ctest run of a small project: a test CTest skips by its code and
# one by its pattern (GoogleTest's skip), the cases skipped inside passing
# tests (Python unittest, a script's "skipped:" line), and nothing of the
# tests that ran whole; with ctest's output of the run or without it.
# usage: skipped_tests_test.sh source-folder
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME by_code COMMAND bash -c "echo starting; echo 'a tmpfs needs root'; exit 77")
set_tests_properties(by_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME by_pattern COMMAND bash -c "printf '%s\\n' '[ RUN      ] A.B' 'a.cpp:7: Skipped' 'another user needs root' '[  SKIPPED ] A.B (0 ms)'")
set_tests_properties(by_pattern PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(NAME cases COMMAND bash -c "echo 'one: fine'; echo 'skipped: two: no namespace here'")
add_test(NAME unittest COMMAND python3 -c "
import sys, unittest
class T(unittest.TestCase):
    def test_a(self):
        self.skipTest('no root here')
    def test_b(self):
        pass
unittest.main(argv=sys.argv[:1], verbosity=2)")
add_test(NAME whole COMMAND bash -c "echo 'nothing skipped; the word skipped alone is no skip'")
CMAKE
cmake -S "$work" -B "$work/b" >/dev/null || exit 1
(cd "$work/b" && ctest >"$work/out.txt" 2>&1)
# The run's output names the tests CTest skipped; without it (the third
# argument left out, or an empty file) the cases the log shows skipped are
# still named.
: >"$work/empty.txt"
fail=0
check() { # want, arguments after the label and build folder
  local want got
  want=$(sort <<<"$1")
  shift
  got=$(bash "$root/scripts/skipped_tests.sh" demo "$work/b" "$@" | sort)
  if [ "$got" != "$want" ]; then
    echo "FAIL: with ${*:-no ctest output}, said:"; echo "$got"; echo "expected:"; echo "$want"
    fail=1
  fi
}
from_log='demo: by_pattern (another user needs root)
demo: cases (two: no namespace here)
demo: unittest: test_a (__main__.T.test_a) (no root here)'
check "demo: by_code (a tmpfs needs root)"$'\n'"$from_log" "$work/out.txt"
check "$from_log"
check "$from_log" "$work/empty.txt"
exit $fail

#!/usr/bin/env bash
# The test command's closing line of skipped tests (scripts/skipped_tests.sh)
# on a real ctest run of a small project: a test CTest skips by its code and
# one by its pattern (GoogleTest's skip), the cases skipped inside passing
# tests (Python unittest, a script's "skipped:" line), and nothing of the
# tests that ran whole.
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
got=$(bash "$root/scripts/skipped_tests.sh" demo "$work/b" "$work/out.txt" | sort)
want=$(sort <<'WANT'
demo: by_code (a tmpfs needs root)
demo: by_pattern (another user needs root)
demo: cases (two: no namespace here)
demo: unittest: test_a (__main__.T.test_a) (no root here)
WANT
)
if [ "$got" != "$want" ]; then
  echo "said:"; echo "$got"; echo "expected:"; echo "$want"
  exit 1
fi
echo "$got"

#!/usr/bin/env bash
# The tests a ctest run skipped, and the cases a test that ran skipped, one
# line each: "<label>: <test> (<why>)". Read from the run's LastTest.log:
# a test CTest counts as skipped (its skip code or skip pattern), and in
# any test's output GoogleTest's skip message, Python unittest's
# "... skipped 'why'" and a script's own "skipped: why" lines.
# usage: skipped_tests.sh label build-folder
label=$1 log=$2/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk -v label="$label" '
  function say(what, why) { print label ": " what " (" (why == "" ? "no reason given" : why) ")" }
  /^[0-9]+\/[0-9]+ Test: / { name = $3; out = 0; gtest = 0; said = 0; last = ""; next }
  /^Output:$/ { out = 1; next }
  /^<end of output>$/ { out = 0; next }
  out && /^\[  SKIPPED \] / {
    if (gtest) { say(name, gtest_why); said = 1 }
    gtest = 0; next
  }
  out && gtest { sub(/^[ \t]+/, ""); gtest_why = gtest_why (gtest_why == "" ? "" : " ") $0; next }
  out && /^[^ ]+:[0-9]+: Skipped$/ { gtest = 1; gtest_why = ""; next }
  out && / \.\.\. skipped / {
    why = $0; sub(/.* \.\.\. skipped /, "", why); gsub(/^'\''|'\''$/, "", why)
    say(name " " $1, why); said = 1; next
  }
  out && /^skipped: / { why = $0; sub(/^skipped: /, "", why); say(name, why); said = 1; next }
  out && NF { last = $0 }
  /^Test (Skipped|Not Run)/ && !said { say(name, last) }
' "$log"

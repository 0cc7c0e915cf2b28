#!/usr/bin/env bash
# The tests a ctest run skipped, and the cases a test that ran skipped, one
# line each: "<label>: <test> (<why>)". A test CTest skipped (its skip code
# or pattern) is named in the run's output (ctest's "did not run" list),
# why in its output, which LastTest.log keeps: GoogleTest's skip message,
# Python unittest's "... skipped 'why'", a script's "skipped: why" line,
# else its last line. A test that passed names its skipped cases the same
# ways.
# usage: skipped_tests.sh label build-folder ctest-output-file
label=$1 log=$2/Testing/Temporary/LastTest.log run=${3:-/dev/null}
[ -f "$log" ] || exit 0
# The run's output is read first, on its own: with "FNR == NR" an empty or
# missing one would have the log read as it.
awk -v label="$label" -v run="$run" '
  function say(what, why) { print label ": " what " (" (why == "" ? "no reason given" : why) ")" }
  BEGIN {
    while ((getline line < run) > 0)
      if (line ~ /^[ \t]*[0-9]+ - .* \(Skipped\)$/) { split(line, f); skip[f[3]] = 1 }
    close(run)
  }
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
    what = $0; sub(/ \.\.\. skipped .*/, "", what)
    say(name ": " what, why); said = 1; next
  }
  out && /^skipped( on [^:]*)?: / { why = $0; sub(/^skipped: /, "", why); say(name, why); said = 1; next }
  out && NF { last = $0 }
  !out && $0 ~ "^\"" && $0 ~ "\" end time: " && skip[name] && !said { say(name, last); said = 1 }
' "$log"

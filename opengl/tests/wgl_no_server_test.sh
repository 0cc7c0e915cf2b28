#!/usr/bin/env bash
# The window tests when their X server does not start: a stand-in Xvfb that
# exits at once comes first on PATH. The run must fail saying so (its
# tests are not run), not end on a signal in the suite's tear-down.
set -u
test_bin=$1
stand_in=$(mktemp -d)
trap 'rm -rf "$stand_in"' EXIT
printf '#!/bin/sh\nexit 1\n' > "$stand_in/Xvfb"
chmod +x "$stand_in/Xvfb"
out=$(PATH="$stand_in:$PATH" "$test_bin" --gtest_filter='WglWindow.ContextsHandlesAndTheCurrentContext:WglWindow.DestroyingTheWindowReleasesItsDevices' 2>&1)
rc=$?
fail=0
if [ "$rc" -ne 1 ]; then
  echo "FAIL the suite without an X server ended with status $rc, not 1 (a failure)"
  fail=1
fi
grep -q "Xvfb did not start" <<<"$out" || { echo "FAIL the run did not say the X server did not start"; fail=1; }
grep -q '^\[  FAILED  \] WglWindow: SetUpTestSuite' <<<"$out" || { echo "FAIL the suite's set-up was not reported as failed"; fail=1; }
if [ "$fail" -ne 0 ]; then
  tail -n 20 <<<"$out"
  exit 1
fi
echo "ok: the suite without an X server fails cleanly (status 1)"

#!/bin/bash
# Runs the full-disk file test where no mount namespace may be made (root
# without CAP_SYS_ADMIN, or any other user): its tmpfs half must be
# reported as a skip that says why, never passed by running the other half
# again.
#   tmpfs_half_skipped.sh runtime_files_tests
set -u
run=("$1")
if [ "$(id -u)" = 0 ]; then
  run=(setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin -- "$1")
fi
out=$("${run[@]}" --gtest_filter=K32Files.WriteOnAFullDiskFailsWithDiskFullAndWhatWasWritten 2>&1)
status=$?
printf '%s\n' "$out"
[ "$status" = 0 ] || { echo "FAIL: exit status $status"; exit 1; }
grep -q '^\[  SKIPPED \] K32Files.WriteOnAFullDiskFailsWithDiskFullAndWhatWasWritten' <<<"$out" ||
  { echo "FAIL: not reported as skipped"; exit 1; }
grep -q 'the tmpfs half is skipped: no tmpfs could be mounted in a mount namespace of its own (Operation not permitted)' <<<"$out" ||
  { echo "FAIL: the skip does not say why"; exit 1; }

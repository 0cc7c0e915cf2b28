# Test kit: fails with the status in the kit's file "status".
kit=$1
echo "Orindel game module fail: 1 jobs"
echo "lifting the game code"
status=$(cat "$kit/status")
echo "error: failing with $status" >&2
echo
exit "$status"

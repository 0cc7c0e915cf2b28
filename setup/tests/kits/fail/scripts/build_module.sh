# Test kit: fails with the status in the kit's file "status".
kit=$1
echo "Orindel game module fail: 1 jobs"
echo "lifting the game code"
exit "$(cat "$kit/status")"

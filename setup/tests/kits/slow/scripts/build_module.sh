# Test kit: works until terminated; on SIGTERM it ends its own child, leaves
# a marker in the data folder and exits 143. Long work runs in the
# background so that the trap runs at once.
kit=$1 game=$2 data=$3
trap 'kill $worker 2>/dev/null; echo TERM > "$data/build-terminated"; exit 143' TERM
echo "Orindel game module slow: 1 jobs"
echo "lifting the game code"
sleep 60 &
worker=$!
wait $worker

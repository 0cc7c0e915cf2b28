# Sourced by the winmm guest scripts that run a game in the background
# ($game, its output in $work/out and $work/err) under a host device they
# break. game_end expected pattern missing: waits for the ended game,
# appends its exit code to its output, which must equal the file
# `expected`; its standard error must hold `pattern`, or the break never
# reached the game (`missing` says how). Exits the script on a failure.
game_end() {
  wait "$game"
  echo "exit=$?" >>"$work/out"
  game=
  if ! diff -u "$1" "$work/out"; then
    echo "lifted run differs from $1 (above); its standard error:"
    cat "$work/err"
    exit 1
  fi
  if ! grep -q "$2" "$work/err"; then
    echo "$3; its standard error:"
    cat "$work/err"
    exit 1
  fi
}

#!/usr/bin/env bash
# The test command (scripts/test.sh) on a fresh account, as CI and a new user
# start it: HOME an empty folder. Its first steps are stubbed to fail one at a
# time; the run must get past the look at the home and then name the step
# that stopped it and the command, not end in silence.
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# case: the failing stub (install_deps.sh or cmake) | the step it must name | the command it must show
cases=(
  'install_deps|dependencies|scripts/install_deps.sh'
  'cmake|configure and build|cmake -S'
)
for c in "${cases[@]}"; do
  IFS='|' read -r stub want_step want_cmd <<<"$c"
  root=$work/tree
  rm -rf "$root" "$work/home" "$work/bin"
  mkdir -p "$root/scripts" "$work/home" "$work/bin"
  cp "$src/scripts/test.sh" "$src/scripts/home_check.sh" "$root/scripts/"
  if [ "$stub" = install_deps ]; then
    printf '#!/usr/bin/env bash\nexit 3\n' >"$root/scripts/install_deps.sh"
  else
    printf '#!/usr/bin/env bash\nexit 0\n' >"$root/scripts/install_deps.sh"
    printf '#!/usr/bin/env bash\nexit 4\n' >"$work/bin/cmake"
    chmod +x "$work/bin/cmake"
  fi
  out=$(cd "$work" && env -u XDG_DATA_HOME HOME="$work/home" PATH="$work/bin:$PATH" \
    TALVO_BUILD_DIR="$work/build" bash "$root/scripts/test.sh" 2>&1)
  rc=$?
  if [ "$rc" = 0 ] || [[ $out != *"stopped in the step \"$want_step\""* ]] || [[ $out != *"$want_cmd"* ]]; then
    echo "FAIL: with $stub failing, the test command exited $rc and said:"
    echo "$out" | sed 's/^/  /'
    fail=1
  fi
done
exit $fail

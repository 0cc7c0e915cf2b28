#!/usr/bin/env bash
# The test command (scripts/test.sh) on a fresh account, as CI and a new user
# start it: HOME an empty folder, its tools stubbed.
# - Each step that can stop the run is made to fail, one at a time (a stub
#   that fails only for that step's build folder): the run must get past
#   the look at the home and then name the step that stopped it and the
#   command, not end in silence or name another step.
# - Every folder it runs ctest in must have a passing scratch-home check:
#   on a small build whose sanitized gfx folder has none, the run fails
#   naming that folder, and only that one; a file that does not compile
#   for macOS is named at the end too, the run going on.
# - On a small build where every test passes or is skipped, the run ends
#   with status 0 and its last line names what each run skipped, the arm64
#   suite's own skip included; one test failing in that build, in one run
#   only, ends it with status 1.
# - The step "16 KiB pages" runs the tests labelled pages16k with the
#   library preloaded: one that fails only there is named as failed in
#   that step (and not in the x86-64 run); where the library's check fails,
#   no test runs there and the step is named as failed; its time is among
#   the closing figures.
# - The arm64 suite's run on 16 KiB pages (scripts/arm64_test.sh
#   --part=pages16k) is a step of its own: a test that fails only there is
#   named in it, its library's check failing (status 3) names it as failed
#   with no test run, and its time is among the closing figures.
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
real_cmake=$(command -v cmake)

# A copy of the test command in $work/tree with a home of its own and
# stubs on PATH: cmake fails (status 4) when one of its arguments is
# $FAIL_IN and otherwise does nothing.
fresh_tree() {
  root=$work/tree
  rm -rf "$root" "$work/home" "$work/bin"
  mkdir -p "$root/scripts" "$work/home" "$work/bin"
  cp "$src/scripts/test.sh" "$src/scripts/home_check.sh" "$src/scripts/skipped_tests.sh" "$root/scripts/"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$root/scripts/install_deps.sh"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$root/scripts/arm64_test.sh"
  printf '#!/usr/bin/env bash\nexit 0\n' >"$root/scripts/macos_compile.sh"
  printf '#!/usr/bin/env bash\nfor a; do [ "$a" != "${FAIL_IN:-}" ] || exit 4; done\nexit 0\n' >"$work/bin/cmake"
  chmod +x "$work/bin/cmake"
}
# Stand-ins for the 16 KiB page library (an empty one) and its check (a
# script that exits with the status given) in a small build.
pages16k_stand_in() { # build folder, the check's status
  mkdir -p "$1/tests/pages16k"
  clang -shared -x c /dev/null -o "$1/tests/pages16k/libtalvo_pages16k.so" || exit 1
  printf '#!/usr/bin/env bash\nexit %s\n' "$2" >"$1/tests/pages16k/pages16k_check"
  chmod +x "$1/tests/pages16k/pages16k_check"
}
run_test_command() { # build folders: x86-64, ThreadSanitizer, sanitizer
  (cd "$work" && env -u XDG_DATA_HOME HOME="$work/home" PATH="$work/bin:$PATH" \
    TALVO_BUILD_DIR="$1" TALVO_TSAN_BUILD_DIR="$2" TALVO_ASAN_BUILD_DIR="$3" TALVO_ARM64_BUILD_DIR="$work/arm64" \
    bash "$root/scripts/test.sh" 2>&1)
}

# case: what fails | the step it must name | the command it must show
cases=(
  'install_deps|dependencies|scripts/install_deps.sh'
  "$work/build|configure and build|cmake -S"
  "$work/build-tsan|ThreadSanitizer build|cmake -S"
  "$work/build-asan|sanitizer build|cmake -S"
  # The sanitizer's log folder cannot be made: its build folder is a file.
  'asan-is-a-file|sanitizer tests|mkdir -p'
  # The arm64 suite's list of skips cannot be made.
  'arm64-skips|arm64|skipped_tests.sh" "$step"'
)
for c in "${cases[@]}"; do
  IFS='|' read -r what want_step want_cmd <<<"$c"
  fresh_tree
  rm -rf "$work/build"* "$work/arm64" && mkdir -p "$work/build" "$work/build-tsan" "$work/build-asan"
  fail_in=
  case $what in
    install_deps) printf '#!/usr/bin/env bash\nexit 3\n' >"$root/scripts/install_deps.sh" ;;
    asan-is-a-file) rm -rf "$work/build-asan" && : >"$work/build-asan" ;;
    arm64-skips)
      mv "$root/scripts/skipped_tests.sh" "$root/scripts/real_skipped_tests.sh"
      printf '#!/usr/bin/env bash\n[ "$1" != arm64 ] || exit 5\nexec bash "${0%%/*}/real_skipped_tests.sh" "$@"\n' \
        >"$root/scripts/skipped_tests.sh" ;;
    *) fail_in=$what ;;
  esac
  # ctest finds no tests in the empty folders: the run goes on, noting that.
  out=$(FAIL_IN=$fail_in run_test_command "$work/build" "$work/build-tsan" "$work/build-asan")
  rc=$?
  if [ "$rc" = 0 ] || [[ $out != *"stopped in the step \"$want_step\""* ]] || [[ $out != *"$want_cmd"* ]]; then
    echo "FAIL: with $what failing, the test command exited $rc and said:"
    echo "$out" | sed 's/^/  /'
    fail=1
  fi
done

# A real (small) build: every folder the test command runs has its check
# but the sanitized gfx folder.
fresh_tree
proj=$work/proj
rm -rf "$work/build"* "$proj"
mkdir -p "$proj"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\nenable_testing()\n' >"$proj/CMakeLists.txt"
for d in . runtime gfx opengl setup image tools/zelupdate_patch; do
  mkdir -p "$proj/$d" && touch "$proj/$d/CMakeLists.txt"
  [ "$d" = . ] || echo "add_subdirectory($d)" >>"$proj/CMakeLists.txt"
  [ "$d" = gfx ] && continue
  echo "add_test(NAME TestsRunUnderAScratchHome:$d COMMAND true)" >>"$proj/$d/CMakeLists.txt"
done
# A test that fails early and then prints on: the closing lines must show
# what it said failed, not only its tail; one that fails saying nothing of
# the kind must not stop the run; and one that lists the tests with ctest in
# the same folder (which replaces ctest's own log of the run) must not hide
# either.
{
  echo 'add_test(NAME EarlyFailure COMMAND bash -c "echo FAIL the first check; seq 1 40; exit 1")'
  echo 'add_test(NAME QuietFailure COMMAND bash -c "echo something went wrong; exit 1")'
  echo 'add_test(NAME ListsTheTests COMMAND ctest --show-only=json-v1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})'
  echo 'set_tests_properties(ListsTheTests PROPERTIES DEPENDS "EarlyFailure;QuietFailure")'
} >>"$proj/image/CMakeLists.txt"
# A test that fails only with the library preloaded, in the step of 16 KiB
# pages alone.
{
  echo 'add_test(NAME FailsOnSixteenKiBPages COMMAND bash -c "[ -z \"$LD_PRELOAD\" ]")'
  echo 'set_tests_properties(FailsOnSixteenKiBPages PROPERTIES LABELS pages16k)'
} >>"$proj/runtime/CMakeLists.txt"
# And the macOS compile fails: the run goes on to the end, which names the
# files that do not compile among what failed, and the step's time.
printf '#!/usr/bin/env bash\necho "macos_compile: 1 of 9 files do not compile for aarch64-macos.13.0:" >&2\necho "  runtime/leak.cpp:3:7: error: use of undeclared identifier '"'pipe2'"'" >&2\nexit 1\n' \
  >"$root/scripts/macos_compile.sh"
if ! "$real_cmake" -S "$proj" -B "$work/build" >/dev/null 2>&1; then
  echo "FAIL: the small build does not configure"
  exit 1
fi
pages16k_stand_in "$work/build" 0
# The arm64 suite fails before any test runs (its build): named, and the
# run goes on to its end.
rm -rf "$work/arm64"
printf '#!/usr/bin/env bash\nexit 2\n' >"$root/scripts/arm64_test.sh"
out=$(run_test_command "$work/build" "$work/build" "$work/build")
rc=$?
missing=$(grep -c 'no passing TestsRunUnderAScratchHome check' <<<"$out")
if [ "$rc" = 0 ] || [ "$missing" != 1 ] ||
  [[ $out != *"failed in sanitized gfx: no passing TestsRunUnderAScratchHome check in $work/build/gfx"* ]] ||
  [[ $out != *"EarlyFailure, what it said failed:"$'\n'"FAIL the first check"$'\n'* ]] ||
  [[ $out != *"QuietFailure, its last lines:"$'\n'"something went wrong"$'\n'* ]] ||
  [[ $out != *"test: failed in sanitized image: EarlyFailure QuietFailure"* ]] ||
  [[ $out != *"test: failed in 16 KiB pages: FailsOnSixteenKiBPages"* ]] ||
  [[ $out != *"test: failed in x86-64: EarlyFailure QuietFailure "$'\n'* ]] ||
  [[ $out != *"test: failed in macOS compile: runtime/leak.cpp"* ]] || [[ $out != *" macOS compile "[0-9]* ]] ||
  [[ $out != *"test: failed in arm64: (see its output above)"* ]] || [[ $out != *"test: skipped: "* ]]; then
  echo "FAIL: with the sanitized gfx folder without its scratch-home check, a failing test and a file that does not compile for macOS, the test command exited $rc and said:"
  echo "$out" | sed 's/^/  /'
  fail=1
fi

# A small build where everything passes but one test skipped in the
# x86-64 run and one in the arm64 suite (its stand-in runs ctest there, in
# its part on 16 KiB pages the tests labelled pages16k with QEMU_SET_ENV
# set, after a check whose status is in the file pages16k_check).
fresh_tree
rm -rf "$work/build"* "$work/arm64" "$proj" "$work/arm64-proj"
mkdir -p "$proj" "$work/arm64-proj"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(p NONE)\nenable_testing()\n' >"$proj/CMakeLists.txt"
for d in . runtime gfx opengl setup image tools/zelupdate_patch; do
  mkdir -p "$proj/$d" && touch "$proj/$d/CMakeLists.txt"
  [ "$d" = . ] || echo "add_subdirectory($d)" >>"$proj/CMakeLists.txt"
  echo "add_test(NAME TestsRunUnderAScratchHome:$d COMMAND true)" >>"$proj/$d/CMakeLists.txt"
done
{
  echo 'add_test(NAME Passes COMMAND true)'
  echo 'set_tests_properties(Passes PROPERTIES LABELS pages16k)'
  echo 'add_test(NAME SkipsHere COMMAND bash -c "echo skipped: no namespace on this host; exit 77")'
  echo 'set_tests_properties(SkipsHere PROPERTIES SKIP_RETURN_CODE 77)'
} >>"$proj/CMakeLists.txt"
{
  printf 'cmake_minimum_required(VERSION 3.20)\nproject(a NONE)\nenable_testing()\n'
  echo 'add_test(NAME ArmPasses COMMAND true)'
  echo 'set_tests_properties(ArmPasses PROPERTIES LABELS pages16k)'
  echo 'add_test(NAME ArmSkips COMMAND bash -c "echo skipped: needs the target processor; exit 77")'
  echo 'set_tests_properties(ArmSkips PROPERTIES SKIP_RETURN_CODE 77)'
} >"$work/arm64-proj/CMakeLists.txt"
cat >"$root/scripts/arm64_test.sh" <<'EOF'
#!/usr/bin/env bash
cd "$TALVO_ARM64_BUILD_DIR" || exit 1
part=$1 && shift
[ "$part" = --part=tests ] && exec ctest --output-on-failure "$@"
[ "$part" = --part=pages16k ] && [ "$(cat pages16k_check)" = 0 ] || exit 3
QEMU_SET_ENV=LD_PRELOAD=x exec ctest --output-on-failure --no-tests=error -L pages16k "$@"
EOF
if ! "$real_cmake" -S "$proj" -B "$work/build" >/dev/null 2>&1 ||
  ! "$real_cmake" -S "$work/arm64-proj" -B "$work/arm64" >/dev/null 2>&1; then
  echo "FAIL: the small passing builds do not configure"
  exit 1
fi
pages16k_stand_in "$work/build" 0
echo 0 >"$work/arm64/pages16k_check"
out=$(run_test_command "$work/build" "$work/build" "$work/build")
rc=$?
want='test: skipped: x86-64: SkipsHere (no namespace on this host); arm64: ArmSkips (needs the target processor)'
if [ "$rc" != 0 ] || [ "$(tail -n 1 <<<"$out")" != "$want" ] || [[ $out != *" 16 KiB pages "[0-9]* ]] ||
  [[ $out != *" arm64 16 KiB pages "[0-9]* ]] || [ "$(grep -c 'Test *#[0-9]*: ArmPasses ' <<<"$out")" != 2 ]; then
  echo "FAIL: with every test passing or skipped, the test command exited $rc (want 0) and said (want its last line"
  echo "  $want, the times of the steps of 16 KiB pages, and ArmPasses run twice):"
  echo "$out" | sed 's/^/  /'
  fail=1
fi

# The same builds where the library does not give the rules: each step
# runs no test and is named as failed.
pages16k_stand_in "$work/build" 1
echo 1 >"$work/arm64/pages16k_check"
out=$(run_test_command "$work/build" "$work/build" "$work/build")
rc=$?
if [ "$rc" = 0 ] || [[ $out != *"test: failed in 16 KiB pages: the build's programs do not get the 16 KiB rules"* ]] ||
  [ "$(grep -c 'Test *#[0-9]*: Passes ' <<<"$out")" != 1 ] ||
  [[ $out != *"test: failed in arm64 16 KiB pages: the arm64 build's programs do not get the 16 KiB rules"* ]] ||
  [ "$(grep -c 'Test *#[0-9]*: ArmPasses ' <<<"$out")" != 1 ]; then
  echo "FAIL: with the 16 KiB page library's check failing, the test command exited $rc and said:"
  echo "$out" | sed 's/^/  /'
  fail=1
fi

# The same builds with one test that fails, seen by the x86-64 run alone
# (the other runs select other tests or folders), and one in the arm64
# suite that fails on 16 KiB pages only: the run must still end 1, each
# named in its own run.
echo 'add_test(NAME OnlyHereFails COMMAND false)' >>"$proj/CMakeLists.txt"
{
  echo 'add_test(NAME ArmFailsOnSixteenKiBPages COMMAND bash -c "[ -z \"$QEMU_SET_ENV\" ]")'
  echo 'set_tests_properties(ArmFailsOnSixteenKiBPages PROPERTIES LABELS pages16k)'
} >>"$work/arm64-proj/CMakeLists.txt"
"$real_cmake" -S "$proj" -B "$work/build" >/dev/null 2>&1
"$real_cmake" -S "$work/arm64-proj" -B "$work/arm64" >/dev/null 2>&1
pages16k_stand_in "$work/build" 0
echo 0 >"$work/arm64/pages16k_check"
out=$(run_test_command "$work/build" "$work/build" "$work/build")
rc=$?
if [ "$rc" != 1 ] || [ "$(grep -c '^test: failed in' <<<"$out")" != 2 ] ||
  [[ $out != *"test: failed in x86-64: OnlyHereFails"* ]] ||
  [[ $out != *"test: failed in arm64 16 KiB pages: ArmFailsOnSixteenKiBPages"* ]]; then
  echo "FAIL: with one test failing in the x86-64 run only and one in the arm64 run on 16 KiB pages only, the"
  echo "  test command exited $rc (want 1) and said:"
  echo "$out" | sed 's/^/  /'
  fail=1
fi
exit $fail

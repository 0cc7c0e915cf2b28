#!/usr/bin/env bash
# The project's test command: installs the dependencies, configures, builds,
# compiles the product for macOS on arm64 (scripts/macos_compile.sh) and
# runs every test through CTest, then the memory, file, thread and exception
# tests and the sample game on 16 KiB host pages, the thread tests under
# ThreadSanitizer,
# the runtime, graphics, GL, setup, image and patch-tool tests under
# AddressSanitizer and UBSan, then the arm64 suite under emulation
# (scripts/arm64_test.sh), its memory, file, thread and exception tests on
# 16 KiB host pages too. Extra
# arguments go to every ctest run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TALVO_BUILD_DIR:-$root/build}
jobs=$(nproc)
# How long each part took, said at the end: the whole run must stay short.
laps="" lap_start=$SECONDS
lap() {
  laps+=" $1 $((SECONDS - lap_start)),"
  lap_start=$SECONDS
}
# A step that stops the run says so: its name and the command, never silence.
step="the look at the real home"
trap 'rc=$?; echo "test: stopped in the step \"$step\": \"$BASH_COMMAND\" exited with status $rc" >&2' ERR

# Nothing of the project's under the real home may be made or changed by the
# tests (they run under a scratch home): looked at before and at the end.
home_before=$(mktemp)
trap 'rm -f "$home_before"' EXIT
bash "$root/scripts/home_check.sh" snapshot "$home_before"

step=dependencies
bash "$root/scripts/install_deps.sh"
lap dependencies
step="configure and build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TALVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
lap build
status=0
# What failed, said again at the end: CI keeps only the tail of the output.
failed=()
skipped="" # what each ctest run skipped, and why
tails="" # the last lines each failed test printed
note_failed() { # label, build folder, the output of its ctest run
  local names name out
  # None when the run failed before any test (a build, a folder missing).
  names=$(cut -d: -f2- "$2/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ' || true)
  failed+=("$1: ${names:-(see its output above)}")
  for name in $names; do
    # What ctest printed after the test's result line (--output-on-failure),
    # up to the next test's line: ctest's own log of the run is not read, as
    # a test that runs ctest in the same folder (to list tests) replaces it.
    out=$(awk -v t="$name" '
      p && (/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /% tests passed/) {exit}
      p
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / && ($4 == t || index($4, t ".") == 1) {p = 1}' "$3" 2>/dev/null)
    # The lines that say what failed (the first 10), then the last ones: a
    # failure early in a long test is not in its tail.
    tails+="--- $1: $name, what it said failed:"$'\n'
    tails+=$(grep -E '^(FAIL|not ok)\b|\[  FAILED  \]|: Failure$|^AssertionError' <<<"$out" | head -n 10 || true)$'\n'
    tails+="--- $1: $name, its last lines:"$'\n'
    tails+=$(tail -n 12 <<<"$out")$'\n'
  done
  status=1
}
ctest_in() { # label, build folder, ctest arguments
  local label=$1 dir=$2
  shift 2
  # Each folder run alone must still run under the scratch home: its own
  # check is required there, whatever the arguments select.
  if ! (cd "$dir" && ctest --no-tests=error -R '^TestsRunUnderAScratchHome:' >/dev/null 2>&1); then
    failed+=("$label: no passing TestsRunUnderAScratchHome check in $dir (its tests may not run under the scratch home)")
    status=1
  fi
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") | tee "$dir/Testing/ctest-output.txt" ||
    note_failed "$label" "$dir" "$dir/Testing/ctest-output.txt"
  skipped+=$(bash "$root/scripts/skipped_tests.sh" "$label" "$dir" "$dir/Testing/ctest-output.txt")$'\n'
}
# The target's build: every product file compiled for macOS on arm64 with
# Zig's macOS headers (it needs the build's generated headers). What does
# not compile is said again at the end.
step="macOS compile"
macos_output=$(mktemp)
if ! TALVO_BUILD_DIR="$build" bash "$root/scripts/macos_compile.sh" -j "$jobs" 2>&1 | tee "$macos_output"; then
  names=$(sed -n 's/^  \([^: ]*\):.*/\1/p' "$macos_output" | tr '\n' ' ')
  failed+=("macOS compile: ${names:-(see its output above)}")
  status=1
fi
rm -f "$macos_output"
lap "macOS compile"

step=tests
ctest_in x86-64 "$build" "$@"
lap tests

# The target's 16 KiB host pages: the runtime's memory, file, mapping,
# thread and exception tests and guests and the sample game (label
# pages16k) once more, the build's own programs given those pages' rules by
# a preloaded library (tests/pages16k); the host's tools they start (the X
# server, Python, the shell) keep the real ones. The library is checked
# first: a library that did not load would pass every test on 4 KiB pages.
step="16 KiB pages"
pages16k=$build/tests/pages16k
# The folder as the kernel names the programs' executables (links resolved).
programs=$(cd "$build" && pwd -P)
if check=$(LD_PRELOAD=$pages16k/libtalvo_pages16k.so PAGES16K_PROGRAMS=$programs \
  "$pages16k/pages16k_check" shim 2>&1); then
  LD_PRELOAD=$pages16k/libtalvo_pages16k.so PAGES16K_PROGRAMS=$programs \
    ctest_in "16 KiB pages" "$build" --no-tests=error -L pages16k "$@"
else
  echo "$check"
  failed+=("16 KiB pages: the build's programs do not get the 16 KiB rules ($pages16k/pages16k_check shim, above); no test ran")
  status=1
fi
lap "16 KiB pages"

# The kernel-object thread tests (waits, events, mutexes, threads, completion
# ports), the user32 tests across guest threads, the GL contexts current on
# two threads and the arena changed and read by several guest threads once
# more, built with ThreadSanitizer.
tsan=${TALVO_TSAN_BUILD_DIR:-$root/build-tsan}
step="ThreadSanitizer build"
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_TSAN=ON -DTALVO_BENCH=OFF -DTALVO_FUZZ=OFF ${TALVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$tsan" -j "$jobs" --target runtime_objects_tests runtime_user32_tests gl_wgl_test \
  runtime_arena16k_tests
lap "ThreadSanitizer build"
ctest_in ThreadSanitizer "$tsan" \
  -R '^(K32Objects[.]|User32Test[.](MessagesBetweenTwoGuestThreads|AGuestThreadWaitingForMessagesReceivesAnotherThreadsPosts)$|WglWindow[.](ThreadsDrawWithTheirOwnContextsAndCannotDeleteEachOthers|ADeleteOnAnotherThreadRacesTheSwapSafely|ABusyMakeCurrentOnALoaderThreadTakesNothingFromTheRenderThread)$|Arena16K[.](EnvironmentBlocksSharingHostPagesComeAndGoOnSeveralThreads|FileViewsComeAndGoWhileAnotherThreadQueriesThem|ALiftedDllMappedAgainIsSeenWholeByVirtualQuery|VirtualQueryDoesNotWaitForTheLoaderLock)$)'
lap "ThreadSanitizer tests"

# The runtime, graphics, GL, setup, image and patch-tool tests once more,
# built with AddressSanitizer and UBSan (only those folders' targets and
# the test guests are built). The sanitizers write to log files, not to the
# programs' standard error, which many tests compare (the main thread's
# stack switch alone draws a warning); every error report there fails the
# run. Freed memory is held back (quarantine) only up to 8 MB, so that the
# tests of flat memory use still see the process's own. Leaks are checked
# where no SDL, X11, Vulkan or D-Bus library is loaded: those leave blocks
# at exit in libraries already unloaded, which no suppression can name.
asan=${TALVO_ASAN_BUILD_DIR:-$root/build-asan}
asan_tests=(runtime gfx opengl setup image tools/zelupdate_patch)
step="sanitizer build"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_SANITIZE=ON -DTALVO_BENCH=OFF -DTALVO_FUZZ=OFF ${TALVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$asan" -j "$jobs" --target tests/guests/all "${asan_tests[@]/%//all}"
lap "sanitizer build"
step="sanitizer tests"
logs=$asan/sanitizer-logs
# Open to every user, as /tmp is: a test that runs the game as another user
# (nobody) still writes its reports here, where they are read below.
rm -rf "$logs" && mkdir -p "$logs"
chmod 1777 "$logs"
for d in "${asan_tests[@]}"; do
  leaks=0
  case $d in image | tools/*) leaks=1 ;; esac
  ASAN_OPTIONS="log_path=$logs/asan:quarantine_size_mb=8:detect_leaks=$leaks" \
    UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1" \
    ctest_in "sanitized $d" "$asan/$d" "$@"
done
lap "sanitizer tests"
if grep -q -E "ERROR: |runtime error: " "$logs"/* 2>/dev/null; then
  { grep -l -E "ERROR: |runtime error: " "$logs"/* | head -n 20 | xargs cat; } || true
  echo "test: the sanitizers reported errors (above; all of them in $logs)"
  failed+=("sanitizer reports: $(grep -l -E "ERROR: |runtime error: " "$logs"/* | wc -l) files in $logs")
  status=1
fi

# The target's processor: the cross build for arm64 and its tests under
# qemu-aarch64, with the lifter and golden tables of the build above; then
# the target's processor and its pages at once, the arm64 tests labelled
# pages16k with the arm64 build of the 16 KiB page library (as in "16 KiB
# pages" above, its rules are checked first, and if they are not in force
# no test runs).
arm64_build=${TALVO_ARM64_BUILD_DIR:-$root/build-arm64}
for part in tests pages16k; do
  case $part in tests) step=arm64 ;; pages16k) step="arm64 16 KiB pages" ;; esac
  rm -f "$arm64_build"/Testing/Temporary/{LastTestsFailed,LastTest}.log
  # Its output is kept for ctest's list of the tests it did not run.
  arm64_output=$(mktemp)
  rc=0
  TALVO_BUILD_DIR="$build" TALVO_ARM64_BUILD_DIR="$arm64_build" bash "$root/scripts/arm64_test.sh" \
    --part="$part" "$@" | tee "$arm64_output" || rc=$?
  if [ "$part" = pages16k ] && [ "$rc" = 3 ]; then
    failed+=("$step: the arm64 build's programs do not get the 16 KiB rules (pages16k_check shim, above); no test ran")
    status=1
  elif [ "$rc" != 0 ]; then
    note_failed "$step" "$arm64_build" "$arm64_output"
  fi
  skipped+=$(bash "$root/scripts/skipped_tests.sh" "$step" "$arm64_build" "$arm64_output")$'\n'
  rm -f "$arm64_output"
  lap "$step"
done

step="the look at the real home afterwards"
if ! bash "$root/scripts/home_check.sh" compare "$home_before"; then
  failed+=("the real home: the tests made or changed the files named above")
  status=1
fi

printf '%s' "$tails"
echo "test: seconds taken:${laps%,}"

for f in "${failed[@]}"; do echo "test: failed in $f"; done
# Last: what this account or host could not check, so that it is seen.
skipped=$(awk 'NF {printf "%s%s", sep, $0; sep = "; "}' <<<"$skipped")
echo "test: skipped: ${skipped:-nothing}"
exit $status

#!/usr/bin/env bash
# The project's test command: installs the dependencies, configures, builds and
# runs every test through CTest, then the thread tests under ThreadSanitizer,
# then the arm64 suite under emulation (scripts/arm64_test.sh). Extra
# arguments go to every ctest run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TALVO_BUILD_DIR:-$root/build}
jobs=$(nproc)

bash "$root/scripts/install_deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TALVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") || status=1

# The kernel-object thread tests (waits, events, mutexes, threads, completion
# ports), the user32 tests across guest threads, the GL contexts current on
# two threads and the arena changed and read by several guest threads once
# more, built with ThreadSanitizer.
tsan=${TALVO_TSAN_BUILD_DIR:-$root/build-tsan}
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_TSAN=ON -DTALVO_BENCH=OFF -DTALVO_FUZZ=OFF ${TALVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$tsan" -j "$jobs" --target runtime_objects_tests runtime_user32_tests gl_wgl_test \
  runtime_arena16k_tests
(cd "$tsan" && ctest --output-on-failure -j "$jobs" --timeout 600 \
  -R '^(K32Objects[.]|User32Test[.](MessagesBetweenTwoGuestThreads|AGuestThreadWaitingForMessagesReceivesAnotherThreadsPosts)$|WglWindow[.](ThreadsDrawWithTheirOwnContextsAndCannotDeleteEachOthers|ADeleteOnAnotherThreadRacesTheSwapSafely)$|Arena16K[.](EnvironmentBlocksSharingHostPagesComeAndGoOnSeveralThreads|FileViewsComeAndGoWhileAnotherThreadQueriesThem|ALiftedDllMappedAgainIsSeenWholeByVirtualQuery)$)') \
  || status=1

# The target's processor: the cross build for arm64 and its tests under
# qemu-aarch64, with the lifter and golden tables of the build above.
TALVO_BUILD_DIR="$build" bash "$root/scripts/arm64_test.sh" "$@" || status=1

exit $status

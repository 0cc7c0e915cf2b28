#!/usr/bin/env bash
# The project's test command: installs the dependencies, configures, builds and
# runs every test through CTest, the thread tests under ThreadSanitizer, then the
# arm64 suite (scripts/arm64_test.sh)
# under emulation. Extra arguments go to both ctest runs.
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
# ports) once more, built with ThreadSanitizer.
tsan=${TALVO_TSAN_BUILD_DIR:-$root/build-tsan}
cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVO_TSAN=ON -DTALVO_BENCH=OFF -DTALVO_FUZZ=OFF ${TALVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$tsan" -j "$jobs" --target runtime_objects_tests
(cd "$tsan" && ctest --output-on-failure -j "$jobs" --timeout 600 -R '^K32Objects[.]') || status=1

TALVO_BUILD_DIR=$build bash "$root/scripts/arm64_test.sh" "$@" || status=1
exit $status

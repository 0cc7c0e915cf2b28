#!/usr/bin/env bash
# The arm64 suite: cross-builds what runs on the target (the libraries, the
# launcher, the game modules of the test guests and the tests) for arm64
# Linux with clang (cmake/aarch64-linux-gnu.cmake) and runs the tests under
# qemu-aarch64. The build machine's own build provides the lifter and the
# golden tables of its x87 and SSE units; it is built first. The target's
# SDL3, glslang and SPIRV-Cross are cross-built once by install_deps.sh --arm64,
# which also unpacks the arm64 libraries the tests load (the C and C++
# libraries, X11, Vulkan and lavapipe) into the prefix's sysroot; the window
# tests draw on this machine's Xvfb.
# Environment: TALVO_BUILD_DIR (the x86-64 build, default build/),
# TALVO_ARM64_BUILD_DIR (default build-arm64/), TALVO_ARM64_PREFIX (the
# target's libraries, default /opt/talvo/arm64), TALVO_CMAKE_ARGS (both
# configures). Extra arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=${TALVO_BUILD_DIR:-$root/build}
build=${TALVO_ARM64_BUILD_DIR:-$root/build-arm64}
jobs=$(nproc)

bash "$root/scripts/install_deps.sh" --arm64
if [ ! -f "$host/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$host" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TALVO_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$host" -j "$jobs" --target talvo_lift x87_golden x87_exec_golden
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
  -DTALVO_HOST_BUILD="$host" ${TALVO_ARM64_PREFIX:+-DTALVO_ARM64_PREFIX="$TALVO_ARM64_PREFIX"} \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TALVO_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
QEMU_LD_PREFIX=${TALVO_ARM64_PREFIX:-/opt/talvo/arm64}/sysroot ctest --output-on-failure -j "$jobs" --timeout 600 "$@"

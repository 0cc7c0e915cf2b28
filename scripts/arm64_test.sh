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
# Then the tests labelled pages16k run once more on the target's 16 KiB host
# pages, as the test command's step "16 KiB pages" runs them on x86-64: the
# arm64 build of the preloaded library (tests/pages16k) reaches the build's
# programs through QEMU_SET_ENV, and the host's x86-64 tools they start (the
# X server, Python, the shell) load the build machine's one (ld.so picks the
# folder by $PLATFORM) and keep the real rules. The rules are checked first,
# and that an x86-64 program the arm64 programs start loads the host's
# library: if not, no test runs and the script exits with status 3.
# usage: arm64_test.sh [--part=tests|--part=pages16k] [ctest arguments]
#   --part=tests: the builds and the tests; --part=pages16k: the tests on
#   16 KiB pages of what is built. Both, one after the other, by default
#   (the test command runs them apart, for the figures of each).
# Environment: TALVO_BUILD_DIR (the x86-64 build, default build/),
# TALVO_ARM64_BUILD_DIR (default build-arm64/), TALVO_ARM64_PREFIX (the
# target's libraries, default /opt/talvo/arm64), TALVO_CMAKE_ARGS (both
# configures).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
host=${TALVO_BUILD_DIR:-$root/build}
build=${TALVO_ARM64_BUILD_DIR:-$root/build-arm64}
jobs=$(nproc)
part=both
case ${1:-} in --part=tests | --part=pages16k) part=${1#--part=} && shift ;; esac
export QEMU_LD_PREFIX=${TALVO_ARM64_PREFIX:-/opt/talvo/arm64}/sysroot
rc=0

if [ "$part" != pages16k ]; then
  bash "$root/scripts/install_deps.sh" --arm64
  if [ ! -f "$host/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$host" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TALVO_CMAKE_ARGS:-} >/dev/null
  fi
  cmake --build "$host" -j "$jobs" --target talvo_lift x87_golden x87_exec_golden talvo_pages16k
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" \
    -DTALVO_HOST_BUILD="$host" ${TALVO_ARM64_PREFIX:+-DTALVO_ARM64_PREFIX="$TALVO_ARM64_PREFIX"} \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo ${TALVO_CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" -j "$jobs"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") || rc=$?
fi

if [ "$part" != tests ]; then
  pages16k=$build/tests/pages16k
  # The folder as qemu names the programs' executables (links resolved).
  PAGES16K_PROGRAMS=$(cd "$build" && pwd -P)
  export PAGES16K_PROGRAMS
  export QEMU_SET_ENV="LD_PRELOAD=$pages16k/\$PLATFORM/libtalvo_pages16k.so"
  if ! check=$(qemu-aarch64 "$pages16k/pages16k_check" shim 2>&1); then
    echo "$check"
    echo "arm64_test: the arm64 build's programs do not get the 16 KiB rules ($pages16k/pages16k_check shim, above); no test ran" >&2
    exit 3
  fi
  # The host's x86-64 tools the tests start get the environment too, and
  # their ld.so names the library's folder by this processor's $PLATFORM:
  # one started from an arm64 program must load the library without a word.
  tool=$(qemu-aarch64 "$pages16k/pages16k_check" run /bin/cat /proc/self/maps 2>&1) || true
  if grep -q "cannot be preloaded" <<<"$tool" || ! grep -q "/libtalvo_pages16k\.so\$" <<<"$tool"; then
    grep -v "^[0-9a-f]*-[0-9a-f]* " <<<"$tool" || true
    echo "arm64_test: an x86-64 program started by the arm64 build's programs does not load the host's 16 KiB page library ($pages16k/<its \$PLATFORM>/libtalvo_pages16k.so; this processor's: $(/lib64/ld-linux-x86-64.so.2 --list-diagnostics 2>/dev/null | sed -n 's/^dl_platform=//p')); no test ran" >&2
    exit 3
  fi
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 --no-tests=error -L pages16k "$@") || rc=$?
fi
exit $rc

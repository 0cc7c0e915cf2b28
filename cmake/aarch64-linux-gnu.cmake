# Cross build for arm64 Linux with clang: the target's processor, checked on
# this machine under qemu-aarch64. The C and C++ libraries come from Debian's
# architecture-independent cross packages (libc6-dev-arm64-cross,
# libstdc++-12-dev-arm64-cross), which clang finds by the target triple under
# /usr/aarch64-linux-gnu and /usr/lib/gcc-cross; lld links. Debian's GNU cross
# compilers are not needed (and would remove gcc-multilib).
# scripts/arm64_test.sh configures a build with it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TALVO_CROSS_TRIPLE aarch64-linux-gnu)
set(TALVO_CROSS_PREFIX /usr/${TALVO_CROSS_TRIPLE})
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${TALVO_CROSS_TRIPLE})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${TALVO_CROSS_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${TALVO_CROSS_TRIPLE})
# The target's own processor generation (Apple M1: LSE atomics, RCpc
# loads, fused multiply-add), so the code checked here is the code shipped.
set(CMAKE_C_FLAGS_INIT "-mcpu=apple-m1")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=apple-m1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-fuse-ld=lld")

# The target's SDL3, cross-built by scripts/install_deps.sh --arm64, which
# also unpacks Debian's arm64 X11, Vulkan, glslang and SPIRV-Cross libraries
# with their C and C++ libraries into ${TALVO_ARM64_PREFIX}/sysroot.
set(TALVO_ARM64_PREFIX /opt/talvo/arm64 CACHE PATH "The target's libraries built by install_deps.sh --arm64")
set(TALVO_ARM64_SYSROOT ${TALVO_ARM64_PREFIX}/sysroot)
set(CMAKE_LIBRARY_ARCHITECTURE ${TALVO_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${TALVO_CROSS_PREFIX} ${TALVO_ARM64_PREFIX} ${TALVO_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The X11 libraries' own dependencies are found beside them, and so are the
# SPIRV-Tools libraries glslang's CMake files name only as -l flags.
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT
    " -L${TALVO_ARM64_SYSROOT}/usr/lib/${TALVO_CROSS_TRIPLE}"
    " -Wl,-rpath-link,${TALVO_ARM64_SYSROOT}/usr/lib/${TALVO_CROSS_TRIPLE}:${TALVO_ARM64_SYSROOT}/lib/${TALVO_CROSS_TRIPLE}")
endforeach()

# Test programs run under user-mode emulation, every arm64 library (the C
# and C++ libraries too, one consistent set with their loader) from the
# sysroot.
find_program(TALVO_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TALVO_QEMU_AARCH64} -L ${TALVO_ARM64_SYSROOT})

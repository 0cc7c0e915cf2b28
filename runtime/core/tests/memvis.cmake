# Guest memory seen across guest threads: memvis_spin.exe (two threads
# waiting on each other's flags in loops without calls) lifted and run
# through the launcher beside its native twin. A lifted loop that keeps a
# stale guest value hangs, so the test has a short timeout.
# Included from runtime/core/CMakeLists.txt.

set(memvis_tg ${CMAKE_SOURCE_DIR}/tests/guests)
set(memvis_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/memvis_spin.c)
set(memvis_cflags -O2 -msse2 -I${memvis_tg}/include)
talvo_add_guest(NAME memvis_spin LISTS
  SOURCES ${memvis_src} ${memvis_tg}/lib/tg_rt.c ${memvis_tg}/lib/tg_mem.c
  CFLAGS ${memvis_cflags} -g
  LDFLAGS -nostdlib -Wl,-e,_tg_start -Wl,--subsystem,console -lkernel32 -lgcc
  DEPENDS ${memvis_tg}/include/tg.h)
talvo_add_native32(NAME memvis_spin
  SOURCES ${memvis_src} ${memvis_tg}/lib/tg_rt.c ${memvis_tg}/lib/native_shim.c
  CFLAGS ${memvis_cflags} -fno-pie -no-pie -pthread
  DEPENDS ${memvis_tg}/include/tg.h)
get_property(memvis_exe GLOBAL PROPERTY TALVO_GUEST_memvis_spin)
get_property(memvis_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_memvis_spin)
get_property(memvis_native GLOBAL PROPERTY TALVO_NATIVE32_memvis_spin)
set(memvis_manifest ${CMAKE_CURRENT_BINARY_DIR}/memvis_empty.manifest)
if(NOT EXISTS ${memvis_manifest})
  file(WRITE ${memvis_manifest} "")
endif()
talvo_add_lifted(NAME memvis_spin_module EXE ${memvis_exe} SYMBOLS ${memvis_lists}
  MANIFEST ${memvis_manifest} DEPENDS guest_memvis_spin)
get_filename_component(memvis_dir ${memvis_exe} DIRECTORY)
add_test(NAME RuntimeMemory.SpinningGuestThreadsSeeEachOthersStores
  COMMAND bash ${TALVO_RUN_GUEST}
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:memvis_spin_module> ${memvis_exe}
          ${memvis_native} ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/memvis_spin.txt --game ${memvis_dir})
# A lost store hangs the spin, which the timeout catches; a good run takes a
# second or two, but its native twin runs under qemu-i386 on hosts that refuse
# 32-bit programs, and spinning threads under emulation on a loaded machine
# can take many times longer.
# The two sides run at once (under emulation both slow each other), each
# given 100 s, so that a hang names its side (and, by the lines printed
# before it, its scenario) within 105 s, well before ctest's limit, however
# slow the other side was.
set_tests_properties(RuntimeMemory.SpinningGuestThreadsSeeEachOthersStores PROPERTIES TIMEOUT 150
  ENVIRONMENT GUEST_SECONDS=100)

# Locked instructions on misaligned operands from four guest threads at once
# (locked_misaligned.exe) lifted and run beside its native twin: no update
# may be lost, and no neighbouring byte changed.
set(locked_src ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/locked_misaligned.c)
talvo_add_guest(NAME locked_misaligned LISTS
  SOURCES ${locked_src} ${memvis_tg}/lib/tg_rt.c ${memvis_tg}/lib/tg_mem.c
  CFLAGS -O2 -g -I${memvis_tg}/include
  LDFLAGS -nostdlib -Wl,-e,_tg_start -Wl,--subsystem,console -lkernel32 -lgcc
  DEPENDS ${memvis_tg}/include/tg.h)
talvo_add_native32(NAME locked_misaligned
  SOURCES ${locked_src} ${memvis_tg}/lib/tg_rt.c ${memvis_tg}/lib/native_shim.c
  CFLAGS -O2 -I${memvis_tg}/include -fno-pie -no-pie -pthread
  DEPENDS ${memvis_tg}/include/tg.h)
get_property(locked_exe GLOBAL PROPERTY TALVO_GUEST_locked_misaligned)
get_property(locked_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_locked_misaligned)
get_property(locked_native GLOBAL PROPERTY TALVO_NATIVE32_locked_misaligned)
talvo_add_lifted(NAME locked_misaligned_module EXE ${locked_exe} SYMBOLS ${locked_lists}
  MANIFEST ${memvis_manifest} DEPENDS guest_locked_misaligned)
get_filename_component(locked_dir ${locked_exe} DIRECTORY)
add_test(NAME RuntimeMemory.MisalignedLockedOperationsLoseNoUpdate
  COMMAND bash ${TALVO_RUN_GUEST}
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:locked_misaligned_module> ${locked_exe}
          ${locked_native} ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/locked_misaligned.txt --game ${locked_dir})
set_tests_properties(RuntimeMemory.MisalignedLockedOperationsLoseNoUpdate PROPERTIES TIMEOUT 120)
talvo_pages16k(TESTS RuntimeMemory.SpinningGuestThreadsSeeEachOthersStores RuntimeMemory.MisalignedLockedOperationsLoseNoUpdate)

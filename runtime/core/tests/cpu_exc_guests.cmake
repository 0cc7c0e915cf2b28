# The processor-exception test guest cpu_exc_guest.exe, with the
# registration records of seh_frames.S; lifted and run through the launcher.
# Included from runtime/core/CMakeLists.txt after seh_guests.cmake.

talvo_add_guest(NAME cpu_exc_guest LISTS
  SOURCES ${seh_src}/cpu_exc_guest.c ${seh_src}/cpu_ops.S ${seh_src}/seh_frames.S ${seh_tg}/lib/tg_mem.c
  CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
  LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lkernel32 -lgcc
  DEPENDS ${TALVO_W32_GUEST_H} ${seh_src}/seh_record.h)
get_property(cpu_exc_exe GLOBAL PROPERTY TALVO_GUEST_cpu_exc_guest)
get_property(cpu_exc_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_cpu_exc_guest)
seh_resume_manifest(cpu_exc_guest)
set(cpu_exc_manifest ${CMAKE_CURRENT_BINARY_DIR}/cpu_exc_guest.manifest)
talvo_add_lifted(NAME cpu_exc_guest_module EXE ${cpu_exc_exe} SYMBOLS ${cpu_exc_lists} MANIFEST ${cpu_exc_manifest}
  DEPENDS guest_cpu_exc_guest cpu_exc_guest_manifest ${cpu_exc_manifest})
add_test(NAME RuntimeCpuExceptions.ReachTheGuestHandlers
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_cpu_exc.sh
          $<TARGET_FILE:talvo_launch> $<TARGET_FILE:cpu_exc_guest_module> ${cpu_exc_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/cpu_exc_guest.txt)
set_tests_properties(RuntimeCpuExceptions.ReachTheGuestHandlers PROPERTIES TIMEOUT 120)
talvo_pages16k(TESTS RuntimeCpuExceptions.ReachTheGuestHandlers)

# The kernel32 core test guest k32core.exe (mingw-built, kernel32 only, no C
# runtime) lifted and run through the launcher; its output must equal the
# expected values line by line. Included from runtime/kernel32/CMakeLists.txt.

set(k32core_tg ${CMAKE_SOURCE_DIR}/tests/guests)
talvo_add_guest(NAME k32core LISTS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/k32core.c ${k32core_tg}/lib/tg_rt.c ${k32core_tg}/lib/tg_mem.c
  CFLAGS -O2 -g -I${k32core_tg}/include
  LDFLAGS -nostdlib -Wl,-e,_tg_start -Wl,--subsystem,console -lkernel32 -lgcc
  DEPENDS ${k32core_tg}/include/tg.h)
get_property(k32core_exe GLOBAL PROPERTY TALVO_GUEST_k32core)
get_property(k32core_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_k32core)
set(k32core_manifest ${CMAKE_CURRENT_BINARY_DIR}/k32core_empty.manifest)
if(NOT EXISTS ${k32core_manifest})
  file(WRITE ${k32core_manifest} "")
endif()
talvo_add_lifted(NAME k32core_module EXE ${k32core_exe} SYMBOLS ${k32core_lists}
  MANIFEST ${k32core_manifest} DEPENDS guest_k32core)
get_filename_component(k32core_dir ${k32core_exe} DIRECTORY)
add_test(NAME RuntimeWin32.CoreGuestPrintsTheExpectedValues
  COMMAND bash ${TALVO_RUN_WIN32_GUEST}
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:k32core_module> ${k32core_exe}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/k32core.txt --game ${k32core_dir})
set_tests_properties(RuntimeWin32.CoreGuestPrintsTheExpectedValues PROPERTIES TIMEOUT 60)
talvo_pages16k(TESTS RuntimeWin32.CoreGuestPrintsTheExpectedValues)

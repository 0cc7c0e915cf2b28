# The registry guest regsave.exe, built with mingw-w64 against kernel32 and
# advapi32, lifted and run through the launcher by run_regsave.py.
# Included from runtime/advapi32/CMakeLists.txt.
set(regsave_manifest ${CMAKE_CURRENT_BINARY_DIR}/regsave_empty.manifest)
if(NOT EXISTS ${regsave_manifest})
  file(WRITE ${regsave_manifest} "")
endif()
talvo_add_guest(NAME regsave LISTS
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/regsave.c ${CMAKE_SOURCE_DIR}/tests/guests/lib/tg_mem.c
  CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
  LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lkernel32 -ladvapi32 -lgcc
  DEPENDS ${TALVO_W32_GUEST_H})
get_property(regsave_exe GLOBAL PROPERTY TALVO_GUEST_regsave)
get_property(regsave_lists GLOBAL PROPERTY TALVO_GUEST_LISTS_regsave)
talvo_add_lifted(NAME regsave_module EXE ${regsave_exe} SYMBOLS ${regsave_lists} MANIFEST ${regsave_manifest}
  DEPENDS guest_regsave)
foreach(what lazy noaccess)
  add_test(NAME RuntimeGuests.regsave_${what}
    COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_regsave.py
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:regsave_module> ${regsave_exe} ${what})
  set_tests_properties(RuntimeGuests.regsave_${what} PROPERTIES TIMEOUT 300)
endforeach()

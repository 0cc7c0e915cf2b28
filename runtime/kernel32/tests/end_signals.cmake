# The host's end signals as Windows' control events: endsig.exe built as a
# console program (kernel32, advapi32), as one with a window (user32 too)
# and as a console program that loads gdi32 without user32, lifted and ended
# by real signals from end_signals_test.py. The console case also loads a
# host library (--lib) that starts a thread of its own as it loads.
# Included from runtime/kernel32/CMakeLists.txt after w32_guests.cmake.
add_library(endsig_thread_lib SHARED tests/endsig_thread_lib.c)
foreach(variant endsig:console endsigwin:window endsiggdi:gdi)
  string(REPLACE ":" ";" parts ${variant})
  list(GET parts 0 g)
  list(GET parts 1 kind)
  set(flags -O2 -g -I${TALVO_GUEST_INCLUDE})
  set(libs -lkernel32 -ladvapi32)
  if(kind STREQUAL window)
    list(APPEND flags -DENDSIG_WINDOW)
    list(APPEND libs -luser32)
  elseif(kind STREQUAL gdi)
    list(APPEND flags -DENDSIG_GDI)
    list(APPEND libs -lgdi32)
  endif()
  talvo_add_guest(NAME ${g} LISTS
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/endsig.c ${w32_tg}/lib/tg_mem.c
    CFLAGS ${flags}
    LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console ${libs} -lgcc
    DEPENDS ${TALVO_W32_GUEST_H})
  get_property(exe GLOBAL PROPERTY TALVO_GUEST_${g})
  get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${g})
  talvo_add_lifted(NAME ${g}_module EXE ${exe} SYMBOLS ${lists} MANIFEST ${w32_manifest} DEPENDS guest_${g})
  if(kind STREQUAL window AND APPLE)
    continue()
  endif()
  set(extra)
  if(kind STREQUAL console)
    set(extra $<TARGET_FILE:endsig_thread_lib>)
  endif()
  add_test(NAME RuntimeGuests.EndSignals_${kind}
    COMMAND ${TALVO_DEBIAN_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/tests/end_signals_test.py ${kind}
            ${TALVO_LAUNCH_RUN} $<TARGET_FILE:${g}_module> ${exe} ${extra})
  set_tests_properties(RuntimeGuests.EndSignals_${kind} PROPERTIES TIMEOUT 300)
endforeach()

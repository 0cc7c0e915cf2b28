# The user32 test guests, built with mingw-w64 against kernel32 and user32,
# lifted and run through the launcher on an X server of their own: a window
# program checked against expected values (and the window's real size as
# xwininfo reports it), a wsprintfA table checked against its native
# -m32 twin built with the C library's sprintf, and an input recorder driven
# by xdotool and by a scripted test input file. Included from
# runtime/user32/CMakeLists.txt.

find_program(TALVO_XVFB Xvfb REQUIRED)
find_program(TALVO_XWININFO xwininfo REQUIRED)
find_program(TALVO_XDOTOOL xdotool REQUIRED)
set(u32_manifest ${CMAKE_CURRENT_BINARY_DIR}/u32_empty.manifest)
if(NOT EXISTS ${u32_manifest})
  file(WRITE ${u32_manifest} "")
endif()
foreach(g u32win u32fmt u32gdi u32input u32gone)
  talvo_add_guest(NAME ${g} LISTS
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/${g}.c ${CMAKE_SOURCE_DIR}/tests/guests/lib/tg_mem.c
    CFLAGS -O2 -g -I${TALVO_GUEST_INCLUDE}
    LDFLAGS -nostdlib -Wl,-e,_w32_start -Wl,--subsystem,console -lkernel32 -luser32 -lgdi32 -lgcc
    DEPENDS ${TALVO_W32_GUEST_H})
  get_property(exe GLOBAL PROPERTY TALVO_GUEST_${g})
  get_property(lists GLOBAL PROPERTY TALVO_GUEST_LISTS_${g})
  talvo_add_lifted(NAME ${g}_module EXE ${exe} SYMBOLS ${lists} MANIFEST ${u32_manifest} DEPENDS guest_${g})
  set(u32_exe_${g} ${exe})
endforeach()
talvo_add_native32(NAME u32fmt SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/u32fmt.c CFLAGS -DNATIVE -O2)
get_property(u32fmt_native GLOBAL PROPERTY TALVO_NATIVE32_u32fmt)

add_test(NAME RuntimeUser32Guests.WindowProgram
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_u32_guest.sh window
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32win_module> ${u32_exe_u32win}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/u32win.txt "Talvo u32win")
set_tests_properties(RuntimeUser32Guests.WindowProgram PROPERTIES TIMEOUT 120)
add_test(NAME RuntimeUser32Guests.WsprintfMatchesTheNativeSprintf
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_u32_guest.sh twin
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32fmt_module> ${u32_exe_u32fmt} ${u32fmt_native})
# The GDI program's window as the X server shows it (xwd), against the same
# fills drawn by Pillow over its background brush.
add_test(NAME RuntimeUser32Guests.GdiProgramPaintsItsWindow
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_u32_guest.sh window
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32gdi_module> ${u32_exe_u32gdi}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/u32gdi.txt "Talvo u32gdi"
          "0,0,320,240,204060 10,10,110,60,563412 200,100,320,240,ff0000")
set_tests_properties(RuntimeUser32Guests.GdiProgramPaintsItsWindow PROPERTIES TIMEOUT 120)
set_tests_properties(RuntimeUser32Guests.WsprintfMatchesTheNativeSprintf PROPERTIES TIMEOUT 120)
# Input from xdotool on Xvfb and the same actions as a script give one trace.
add_test(NAME RuntimeUser32Guests.RealAndScriptedInputGiveOneMessageTrace
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_u32_input.sh
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32input_module> ${u32_exe_u32input}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/u32input.txt)
set_tests_properties(RuntimeUser32Guests.RealAndScriptedInputGiveOneMessageTrace PROPERTIES TIMEOUT 120)
# A buggy game's calls on windows that are gone or misused (GetMessageA,
# DestroyWindow re-entered, window longs, the cursor) and a minimise and a
# restore from one pump, each with the result and last error Windows gives.
add_test(NAME RuntimeUser32Guests.CallsOnGoneAndMisusedWindowsFailAsOnWindows
  COMMAND ${CMAKE_COMMAND} -E env U32GONE_TEST_INPUT=${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/u32gone.input
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/run_u32_guest.sh plain
          ${TALVO_LAUNCH_RUN} $<TARGET_FILE:u32gone_module> ${u32_exe_u32gone}
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/guests/u32gone.txt)
set_tests_properties(RuntimeUser32Guests.CallsOnGoneAndMisusedWindowsFailAsOnWindows PROPERTIES TIMEOUT 120)
